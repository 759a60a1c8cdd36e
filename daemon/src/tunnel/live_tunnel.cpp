#include "tunnel/live_tunnel.hpp"

#include <utility>

namespace tindrell::tunnel {

void teardown_tunnel(LiveTunnel tunnel) { LiveTunnel gone = std::move(tunnel); }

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
