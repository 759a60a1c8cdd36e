// The records of one tunnel: what a connect asks for, the running tunnel, and
// a failed bring-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/commands.hpp"
#include "tunnel/dns_backup.hpp"
#include "tunnel/engine_config.hpp"
#include "tunnel/routes.hpp"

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

// One running tunnel. It is never simply dropped: its destruction runs
// `teardown_tunnel`. Its kill-switch rules are not its own: the kill switch
// keeps or lifts them.
class LiveTunnel {
public:
  // The runner the teardown uses; it must outlive the tunnel.
  explicit LiveTunnel(ProgramRunner &runner) : runner_(&runner) {}
  LiveTunnel(LiveTunnel &&other) noexcept;
  LiveTunnel &operator=(LiveTunnel &&other) noexcept;
  LiveTunnel(const LiveTunnel &) = delete;
  LiveTunnel &operator=(const LiveTunnel &) = delete;
  ~LiveTunnel();

  std::string interface_name;
  DefaultRoute pinned_route;
  DnsBackup dns_backup;
  std::optional<Engine> engine;
  std::chrono::steady_clock::time_point up_since{};
  std::optional<std::chrono::steady_clock::time_point> rekey_started;
  // The last handshake the supervisor has seen, on the monotonic clock: what
  // it goes by when the engine's own reading cannot be trusted.
  std::optional<std::chrono::steady_clock::time_point> handshake_seen;
  std::uint64_t connected_since = 0;
  std::string relay_ipv4; // dotted decimal
  bool quantum = false;

private:
  friend void teardown_tunnel(LiveTunnel tunnel);
  void take_down();
  ProgramRunner *runner_; // none once taken down or moved from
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
