// The routes a tunnel adds to the machine: the relay's host route, pinned
// through the physical default route, and the routes that carry traffic into
// the tunnel, added from the same lists that take them away again.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tindrell/result.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/routes.hpp"

namespace tindrell::tunnel {

// One route into the tunnel interface.
struct TunnelRoute {
  const char *family; // "-inet" or "-inet6"
  const char *destination;
  bool bootstrap; // the bootstrap tunnel's only route; the others are the full tunnel's
  bool operator==(const TunnelRoute &) const = default;
};

// In the order they are removed. A tunnel adds those of its kind in this
// order, and its removal tries every one, whichever kind it was and whether
// or not the add got that far.
inline constexpr std::array<TunnelRoute, 5> TUNNEL_ROUTES = {{
    {"-inet", "0.0.0.0/1", false},
    {"-inet", "128.0.0.0/1", false},
    {"-inet", "10.64.0.1/32", true}, // the relay's inner address
    {"-inet6", "::/1", false},
    {"-inet6", "8000::/1", false},
}};

// What following the default route came to.
enum class RouteFollow {
  kept,  // nothing to change, or nothing could be changed yet
  moved, // the relay is pinned through a default route on another link
  // The relay's route had gone with its link and is pinned again: the
  // engine's packets went into the tunnel or nowhere meanwhile, and its
  // session is not to be trusted.
  restored,
};

// Owns what a tunnel changed in the routing table and undoes it exactly once:
// when dropped, unless it was moved from. The removal runs quietly: the
// routes of the list, then the host routes of the DNS servers, then the
// relay's host route, then the DNS cache flush, since answers given through
// the tunnel must not outlive its routes.
class TunnelRoutes {
public:
  // Nothing is added yet. The runner must outlive the routes. The full
  // tunnel carries each of `dns_servers` (IP literals) by a host route of
  // its own: a local network or a more specific route of the machine's that
  // covers a server would otherwise take it out of the tunnel.
  TunnelRoutes(ProgramRunner &runner, std::string interface_name, std::string relay_ipv4, DefaultRoute pinned,
               std::vector<std::string> dns_servers = {});
  TunnelRoutes(TunnelRoutes &&other) noexcept;
  TunnelRoutes &operator=(TunnelRoutes &&other) noexcept;
  TunnelRoutes(const TunnelRoutes &) = delete;
  TunnelRoutes &operator=(const TunnelRoutes &) = delete;
  ~TunnelRoutes();

  // Replaces any host route to the relay with one through the default route
  // read at bring-up.
  Result<void> pin_relay();

  // Adds the routes of the tunnel's kind, the full tunnel's DNS host routes
  // after the list's; the first failure's text. The full tunnel then removes
  // the cloned host routes that would let traffic bypass it, and fails when
  // IPv4 ones are left.
  Result<void> add(bool bootstrap);

  // Follows the physical default route: when it has moved to another link,
  // or the relay's host route has gone from the table with a link that went
  // down and came back, the relay is pinned again through it and the bypass
  // routes there removed. A failure leaves the pinned route as it was.
  // While there is no physical default route and the relay's route has gone,
  // the relay is held back by a blackhole route: the split routes would
  // otherwise carry the engine's own packets into its own tunnel, round and
  // round, for as long as the link stays down.
  RouteFollow follow_default_route();

  // The relay is held back: there is no way out to it until the link returns.
  bool held_back() const { return held_back_; }
  const std::string &interface_name() const { return interface_name_; }
  const std::string &relay_ipv4() const { return relay_ipv4_; }
  // The default route the relay's host route goes through.
  const DefaultRoute &pinned() const { return pinned_; }

private:
  void remove();
  // No physical default route: the relay's packets are dropped rather than
  // routed into the tunnel, once its own route has gone.
  void hold_relay_back();
  RouteFollow pin_through(DefaultRoute route, RouteFollow on_success);

  ProgramRunner *runner_; // none once removed or moved from
  std::string interface_name_;
  std::string relay_ipv4_; // dotted decimal
  DefaultRoute pinned_;
  bool held_back_ = false; // the relay's host route is the blackhole one
  std::vector<std::string> dns_servers_;
};

} // namespace tindrell::tunnel
