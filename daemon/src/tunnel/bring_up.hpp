// Turning one chosen relay into a running WireGuard tunnel: engine, keys,
// interface addresses, relay host route, kill-switch rules, routes, the
// handshake wait and, for the full tunnel, DNS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/secret_text.hpp"
#include "platform/clock.hpp"
#include "platform/engine.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/dns.hpp"
#include "tunnel/dns_check.hpp"
#include "tunnel/live_tunnel.hpp"
#include "tunnel/owners.hpp"

namespace tindrell::tunnel {

inline constexpr unsigned UTUN_FIRST = 10;
inline constexpr unsigned UTUN_LAST = 63;
inline constexpr unsigned ENGINE_THREADS = 2;
inline constexpr int TUNNEL_MTU = 1380;
inline constexpr std::chrono::seconds PORT_WAIT{8};
inline constexpr std::chrono::milliseconds HANDSHAKE_POLL{250};
inline constexpr std::chrono::seconds NUDGE_INTERVAL{1};
inline constexpr const char *RELAY_INNER_ADDRESS = "10.64.0.1";
inline constexpr std::uint16_t NUDGE_PORT = 9;

struct UdpDestination {
  std::string ipv4;
  std::uint16_t port = 0;
  bool operator==(const UdpDestination &) const = default;
};

// The relay host's addresses in the resolver's order, as texts; an error text
// when the lookup fails.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string &host)>;
Result<std::vector<std::string>> system_resolve(const std::string &host);

// What the bring-up works through. The defaults are the service's; tests
// point the destinations at loopback.
struct TunnelSystem {
  ProgramRunner &runner;
  platform::EngineFactory &engines;
  const platform::Clock &clock;
  const std::atomic<bool> &cancel; // CANCEL_REQUESTED
  HostResolver resolve = system_resolve;
  UdpDestination nudge{RELAY_INNER_ADDRESS, NUDGE_PORT};
  DnsProbeOptions dns_probe{};
  // Where the probe of one of the tunnel's DNS servers is sent: the server
  // itself, but for tests, whose stand-ins answer on loopback.
  std::function<std::string(const std::string &server)> dns_probe_target = [](const std::string &server) {
    return server;
  };
  // The networks the machine sits on, but for the named interface.
  std::function<std::vector<LinkNetwork>(const std::string &except)> links = link_networks;
};

using BringUpResult = std::variant<LiveTunnel, BringUpError>;

// The kill switch guards the new tunnel when `params.kill_switch` asks for
// it, else is lifted. A full tunnel points the machine's DNS at its own
// servers. Through `owners`, the state is written down the moment the kill
// switch takes a reference and before the first DNS server changes; a save
// that fails there fails the bring-up with its error, no server changed. A
// failure leaves rules loaded for the tunnel in place, blocking. The tunnel
// comes back to the caller, not into `owners`.
BringUpResult bring_up_tunnel(TunnelSystem &system, const TunnelParams &params, std::string_view private_key,
                              const std::optional<crypto::SecretText> &preshared_key, bool bootstrap, Owners &owners);

// What the wait for the handshake needs, taken from the tunnel beforehand:
// the wait runs without the state lock, while the tunnel itself may be taken
// down by a disconnect.
struct HandshakeWait {
  std::string engine;                         // names its socket
  std::vector<crypto::SecretText> next_ports; // the peer's text for each port after the first
};
Result<HandshakeWait> handshake_wait(const LiveTunnel &tunnel, const TunnelParams &params);

// Waits on each port in turn (the first is already configured) until the
// engine reports a handshake; the cancel flag or `stop` ends it early.
Result<void> wait_for_handshake(TunnelSystem &system, const HandshakeWait &wait,
                                const std::function<bool()> &stop = {});

// One empty datagram into the tunnel, so that the engine has traffic for the
// peer and starts a handshake. Errors are ignored.
void nudge_tunnel(const UdpDestination &destination);

} // namespace tindrell::tunnel
