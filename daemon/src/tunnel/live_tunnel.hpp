// The records of one tunnel: what a connect asks for, the running tunnel, and
// a failed bring-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/commands.hpp"
#include "tunnel/engine_config.hpp"
#include "tunnel/tunnel_routes.hpp"

namespace tindrell::tunnel {

struct TunnelParams {
  std::string ipv4; // cut at the first "/" before use
  std::string ipv6; // likewise
  std::string relay_host;
  std::vector<std::uint16_t> ports; // the relay's own port first, then 443 and 53
  std::string relay_key;            // 64 lower-case hexadecimal characters
  std::string dns_ipv4;
  std::string dns_ipv6;
  bool dns_differs = false;
  std::string plain_dns_ipv4;
  std::string plain_dns_ipv6;
  bool kill_switch = false;
  bool local_network = false;
  bool operator==(const TunnelParams &) const = default;
};

struct BringUpError {
  std::string message;
  bool operator==(const BringUpError &) const = default;
};

// One running tunnel. It is never simply dropped: what it changed on the
// machine is owned by its members, each of which undoes its own part once,
// when it goes, unless it was moved from; so the moves are the members' own
// and no field can be left behind by one. Members go in the reverse of their
// order here: the routes first (and with them the DNS cache), then the
// engine. Its kill-switch rules are not its own: the kill switch keeps or
// lifts them. Nor are the machine's DNS servers put back when it goes: the
// DNS override keeps them until no tunnel and no rules hold (Owners), so
// that a reconnect behind the kill switch never resolves a name outside.
class LiveTunnel {
public:
  // The tunnel takes over the routes its bring-up adds.
  explicit LiveTunnel(TunnelRoutes routes) : routes(std::move(routes)) {}
  LiveTunnel(LiveTunnel &&) = default;
  LiveTunnel &operator=(LiveTunnel &&) = default;
  LiveTunnel(const LiveTunnel &) = delete;
  LiveTunnel &operator=(const LiveTunnel &) = delete;

  const std::string &interface_name() const { return routes.interface_name(); }
  const std::string &relay_ipv4() const { return routes.relay_ipv4(); } // dotted decimal

  std::optional<Engine> engine;
  TunnelRoutes routes;
  std::chrono::steady_clock::time_point up_since{};
  std::optional<std::chrono::steady_clock::time_point> rekey_started;
  // The last handshake the supervisor has seen, on the monotonic clock: what
  // it goes by when the engine's own reading cannot be trusted.
  std::optional<std::chrono::steady_clock::time_point> handshake_seen;
  std::uint64_t connected_since = 0;
  bool quantum = false;
};

// Takes the tunnel down; never fails.
void teardown_tunnel(LiveTunnel tunnel);

// What the engine said before it stopped, for the log.
std::string engine_stop_text(const LiveTunnel &tunnel);

// The engine's name, or "tunnel closed" once the engine is stopped.
Result<std::string> engine_name(const LiveTunnel &tunnel);

// The tunnel's engine died on its own: the tunnel is gone in all but name.
bool engine_stopped(const LiveTunnel &tunnel);

} // namespace tindrell::tunnel
