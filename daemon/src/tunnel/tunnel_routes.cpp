/*
 * Owns the routes that lead traffic into the tunnel and the relay's host route that keeps the
 * tunnel's own packets out of it. The relay is pinned through one physical default route,
 * remembered in `pinned_`; following the default route compares against it and pins again when it
 * moved or the relay's route went. While there is no physical way out, a blackhole can stand in
 * for the relay's route, noted in `held_back_`. Removal clears `runner_`, so it happens once, and
 * the methods that run commands must not be called after it or on a moved-from object.
 */
#include "tunnel/tunnel_routes.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "tunnel/address.hpp"
#include "tunnel/dns.hpp"

namespace tindrell::tunnel {
namespace {

std::vector<std::string> route_arguments(const char *verb, const TunnelRoute &route, const std::string &interface) {
  return {"-q", "-n", verb, route.family, route.destination, "-interface", interface};
}

// The host route into the tunnel for one DNS server; none for a text that is
// no address.
std::optional<std::vector<std::string>> dns_route_arguments(const char *verb, const std::string &server,
                                                            const std::string &interface) {
  std::string family = "-inet", destination;
  if (auto v4 = ipv4_literal(server)) {
    destination = *v4 + "/32";
  } else if (auto v6 = ipv6_literal(server)) {
    family = "-inet6";
    destination = *v6 + "/128";
  } else {
    return std::nullopt;
  }
  return std::vector<std::string>{"-q", "-n", verb, family, destination, "-interface", interface};
}

// A server's host route that the list already holds (the bootstrap tunnel's
// 10.64.0.1/32) is removed once, with the list's.
bool in_list(const std::vector<std::string> &arguments) {
  // Indexes 3 and 4 are the family and destination, in the order `dns_route_arguments` lays them
  // out.
  for (const TunnelRoute &route : TUNNEL_ROUTES)
    if (arguments[3] == route.family && arguments[4] == route.destination) return true;
  return false;
}

} // namespace

TunnelRoutes::TunnelRoutes(ProgramRunner &runner, std::string interface_name, std::string relay_ipv4,
                           DefaultRoute pinned, std::vector<std::string> dns_servers)
    : runner_(&runner), interface_name_(std::move(interface_name)), relay_ipv4_(std::move(relay_ipv4)),
      pinned_(std::move(pinned)), dns_servers_(std::move(dns_servers)) {}

TunnelRoutes::TunnelRoutes(TunnelRoutes &&other) noexcept
    : runner_(std::exchange(other.runner_, nullptr)), interface_name_(std::move(other.interface_name_)),
      relay_ipv4_(std::move(other.relay_ipv4_)), pinned_(std::move(other.pinned_)),
      held_back_(std::exchange(other.held_back_, false)), dns_servers_(std::move(other.dns_servers_)) {}

TunnelRoutes &TunnelRoutes::operator=(TunnelRoutes &&other) noexcept {
  if (this == &other) return *this;
  // Must come first: it deletes by the old interface, relay and servers, which the moves below
  // overwrite.
  remove();
  runner_ = std::exchange(other.runner_, nullptr);
  interface_name_ = std::move(other.interface_name_);
  relay_ipv4_ = std::move(other.relay_ipv4_);
  pinned_ = std::move(other.pinned_);
  held_back_ = std::exchange(other.held_back_, false);
  dns_servers_ = std::move(other.dns_servers_);
  return *this;
}

TunnelRoutes::~TunnelRoutes() { remove(); }

Result<void> TunnelRoutes::pin_relay() { return pin_relay_route(*runner_, relay_ipv4_, pinned_); }

// Adds the list's entries whose `bootstrap` flag matches, so the two kinds take separate calls. It
// stops at the first failure and leaves what was added in place; `remove` later tries the whole
// list.
Result<void> TunnelRoutes::add(bool bootstrap) {
  for (const TunnelRoute &route : TUNNEL_ROUTES) {
    if (route.bootstrap != bootstrap) continue;
    auto done = run_command(*runner_, "route", route_arguments("add", route, interface_name_));
    if (!done) return std::move(done).take_error();
  }
  if (bootstrap) return {};
  for (const std::string &server : dns_servers_) {
    auto arguments = dns_route_arguments("add", server, interface_name_);
    if (!arguments) continue;
    auto done = run_command(*runner_, "route", *arguments);
    if (!done) return std::move(done).take_error();
  }
  // Host routes cloned on the physical interface are more specific than the tunnel's wider routes
  // and would still win, so they must go before this counts as done.
  auto left = remove_bypass_routes(*runner_, pinned_.interface, relay_ipv4_);
  if (!left.empty())
    return fail("Some traffic would bypass the tunnel (" + std::to_string(left.size()) +
                " route(s) could not be removed).");
  return {};
}

RouteFollow TunnelRoutes::follow_default_route() {
  auto route = default_route(*runner_);
  // On the Mac the split routes answer for "default" once the physical one
  // has gone.
  if (!route || route->interface == interface_name_) {
    hold_relay_back();
    return RouteFollow::kept;
  }
  // Tested before the comparison, since the link may return with the very same default route while
  // the blackhole still stands in.
  if (held_back_) return pin_through(std::move(*route), RouteFollow::restored);
  if (*route != pinned_) return pin_through(std::move(*route), RouteFollow::moved);
  // The same default route, but the relay's own route may have gone with
  // a link that went down and came back: the tunnel's packets would then
  // go into the tunnel itself.
  auto present = relay_route_present(*runner_, relay_ipv4_, pinned_);
  // A table that cannot be read changes nothing here; just a route known to be missing is pinned
  // again.
  if (!present || *present) return RouteFollow::kept;
  return pin_through(std::move(*route), RouteFollow::restored);
}

// Without its host route the relay would match the tunnel's own routes, so its packets are dropped
// until a physical route is back.
void TunnelRoutes::hold_relay_back() {
  if (held_back_) return;
  auto present = relay_route_present(*runner_, relay_ipv4_, pinned_);
  if (present && *present) return;
  run_quiet(*runner_, "route", {"-q", "-n", "delete", "-inet", relay_ipv4_});
  // Set only when the blackhole went in, so a failed attempt is made again on the next call.
  held_back_ =
      run_command(*runner_, "route", {"-q", "-n", "add", "-inet", relay_ipv4_, "127.0.0.1", "-blackhole"}).ok();
}

RouteFollow TunnelRoutes::pin_through(DefaultRoute route, RouteFollow on_success) {
  // On failure `pinned_` and `held_back_` keep their values, so the next `follow_default_route`
  // still sees the difference and tries again.
  if (!pin_relay_route(*runner_, relay_ipv4_, route)) return RouteFollow::kept;
  // Pinning deleted the relay's previous host route first, the blackhole included.
  held_back_ = false;
  (void)remove_bypass_routes(*runner_, route.interface, relay_ipv4_);
  pinned_ = std::move(route);
  return on_success;
}

void TunnelRoutes::remove() {
  if (!runner_) return;
  // Cleared before any command runs, so a later call or the destructor finds nothing to do.
  ProgramRunner &runner = *std::exchange(runner_, nullptr);
  for (const TunnelRoute &route : TUNNEL_ROUTES)
    run_quiet(runner, "route", route_arguments("delete", route, interface_name_));
  for (const std::string &server : dns_servers_) {
    auto arguments = dns_route_arguments("delete", server, interface_name_);
    if (arguments && !in_list(*arguments)) run_quiet(runner, "route", *arguments);
  }
  if (!relay_ipv4_.empty()) run_quiet(runner, "route", {"-q", "-n", "delete", "-inet", relay_ipv4_});
  flush_dns_cache(runner);
}

} // namespace tindrell::tunnel
