#include "tunnel/live_tunnel.hpp"

#include <utility>

#include "tunnel/kill_switch.hpp"

namespace tindrell::tunnel {

LiveTunnel::LiveTunnel(LiveTunnel &&other) noexcept
    : engine(std::move(other.engine)), routes(std::move(other.routes)), pf_token(std::move(other.pf_token)),
      up_since(other.up_since), rekey_started(other.rekey_started), handshake_seen(other.handshake_seen),
      connected_since(other.connected_since), flush_on_teardown(other.flush_on_teardown), quantum(other.quantum),
      runner_(std::exchange(other.runner_, nullptr)) {}

LiveTunnel &LiveTunnel::operator=(LiveTunnel &&other) noexcept {
  if (this == &other) return *this;
  take_down();
  engine = std::move(other.engine);
  routes = std::move(other.routes);
  pf_token = std::move(other.pf_token);
  up_since = other.up_since;
  rekey_started = other.rekey_started;
  handshake_seen = other.handshake_seen;
  connected_since = other.connected_since;
  flush_on_teardown = other.flush_on_teardown;
  quantum = other.quantum;
  runner_ = std::exchange(other.runner_, nullptr);
  return *this;
}

LiveTunnel::~LiveTunnel() { take_down(); }

void LiveTunnel::take_down() {
  if (!runner_) return;
  CommandRunner &runner = *std::exchange(runner_, nullptr);
  if (flush_on_teardown) flush_anchor(runner, std::exchange(pf_token, std::nullopt));
  { TunnelRoutes gone = std::move(routes); }
  engine.reset();
  // A token left here belongs to rules the caller chose to keep; it is
  // dropped without being released.
}

void teardown_tunnel(LiveTunnel tunnel) { tunnel.take_down(); }

std::optional<std::string> teardown_keeping_rules(LiveTunnel tunnel) {
  std::optional<std::string> token = std::exchange(tunnel.pf_token, std::nullopt);
  tunnel.flush_on_teardown = false;
  teardown_tunnel(std::move(tunnel));
  return token;
}

std::string engine_stop_text(const LiveTunnel &tunnel) {
  if (tunnel.engine && tunnel.engine->handle)
    if (auto said = tunnel.engine->handle->last_error()) return *said;
  return "the engine stopped without an error";
}

Result<std::string> engine_name(const LiveTunnel &tunnel) {
  if (!tunnel.engine) return fail("tunnel closed");
  return tunnel.engine->name;
}

bool engine_stopped(const LiveTunnel &tunnel) {
  return tunnel.engine && tunnel.engine->handle && !tunnel.engine->handle->running();
}

} // namespace tindrell::tunnel
