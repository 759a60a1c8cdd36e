/*
 * Moves a running tunnel between owners and undoes its changes to the machine exactly once.
 * runner_ doubles as the mark of ownership: a tunnel with a runner still has something to undo,
 * while one that was moved from or taken down has a null runner_, so take_down returns at once.
 * The runner is held by pointer and must outlive the tunnel. The remaining functions only read the
 * engine's state.
 */
#include "tunnel/live_tunnel.hpp"

#include <utility>

#include "tunnel/dns.hpp"

namespace tindrell::tunnel {

LiveTunnel::LiveTunnel(LiveTunnel &&other) noexcept
    : interface_name(std::move(other.interface_name)), pinned_route(std::move(other.pinned_route)),
      dns_backup(std::move(other.dns_backup)), engine(std::move(other.engine)), up_since(other.up_since),
      rekey_started(other.rekey_started), handshake_seen(other.handshake_seen), connected_since(other.connected_since),
      relay_ipv4(std::move(other.relay_ipv4)), quantum(other.quantum), runner_(std::exchange(other.runner_, nullptr)) {}

LiveTunnel &LiveTunnel::operator=(LiveTunnel &&other) noexcept {
  if (this == &other) return *this;
  // This tunnel's own routes and engine go first, while interface_name and relay_ipv4 still name
  // them; after the assignments below, the commands would name the other tunnel's.
  take_down();
  interface_name = std::move(other.interface_name);
  pinned_route = std::move(other.pinned_route);
  dns_backup = std::move(other.dns_backup);
  engine = std::move(other.engine);
  up_since = other.up_since;
  rekey_started = other.rekey_started;
  handshake_seen = other.handshake_seen;
  connected_since = other.connected_since;
  relay_ipv4 = std::move(other.relay_ipv4);
  quantum = other.quantum;
  runner_ = std::exchange(other.runner_, nullptr);
  return *this;
}

LiveTunnel::~LiveTunnel() { take_down(); }

void LiveTunnel::take_down() {
  if (!runner_) return;
  // Cleared before the first command, so the destructor that follows an explicit teardown finds
  // nothing left to do.
  ProgramRunner &runner = *std::exchange(runner_, nullptr);
  for (const char *destination : {"0.0.0.0/1", "128.0.0.0/1", "10.64.0.1/32"})
    run_quiet(runner, "route", {"-q", "-n", "delete", "-inet", destination, "-interface", interface_name});
  for (const char *destination : {"::/1", "8000::/1"})
    run_quiet(runner, "route", {"-q", "-n", "delete", "-inet6", destination, "-interface", interface_name});
  engine.reset();
  // The relay's own route goes after the engine has been dropped, and is skipped when no address
  // was set.
  if (!relay_ipv4.empty()) run_quiet(runner, "route", {"-q", "-n", "delete", "-inet", relay_ipv4});
  // The machine's own servers are not put back here: the daemon state keeps
  // the backup and restores it once no tunnel and no kill-switch rules hold,
  // so that a reconnect behind the kill switch never resolves a name outside.
  flush_dns_cache(runner);
}

void teardown_tunnel(LiveTunnel tunnel) { tunnel.take_down(); }

// Ask before the tunnel is taken down: that drops the engine, and only the fallback text would be
// left.
std::string engine_stop_text(const LiveTunnel &tunnel) {
  if (tunnel.engine && tunnel.engine->handle)
    if (auto said = tunnel.engine->handle->last_error()) return *said;
  return "the engine stopped without an error";
}

Result<std::string> engine_name(const LiveTunnel &tunnel) {
  if (!tunnel.engine) return fail("tunnel closed");
  return tunnel.engine->name;
}

// A tunnel already taken down has no engine and gives false, so true means an engine still held
// that is no longer running.
bool engine_stopped(const LiveTunnel &tunnel) {
  return tunnel.engine && tunnel.engine->handle && !tunnel.engine->handle->running();
}

} // namespace tindrell::tunnel
