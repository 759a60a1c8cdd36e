#include "main/backoff.hpp"

#include <algorithm>

#include "main/lifecycle.hpp"
#include "main/state_file.hpp"

namespace tindrell::daemon {

std::uint64_t backoff_seconds(std::uint32_t failures) {
  std::uint32_t doublings = std::min(failures, BACKOFF_MAX_DOUBLINGS);
  return std::min(BACKOFF_BASE_SECONDS << doublings, BACKOFF_LIMIT_SECONDS);
}

Result<void> connect_with_backoff(const Services &services, DaemonState &state,
                                  const std::optional<std::string> &country, bool automatic) {
  bool held = state.live_tunnel.has_value() || state.block_token.has_value();
  bool was_protected = state.store.protected_;
  auto connected = services.connect(state, country);
  if (connected) {
    state.failures = 0;
    state.next_attempt_at = 0;
    return connected;
  }
  if (held || was_protected) {
    // Rules kept for a connection the kill switch no longer asks to guard
    // would hold traffic back until a restart.
    if (!state.store.kill_switch && state.block_token) lift_block(state, services.runner);
    // The tunnel's DNS servers stay only behind rules that hold.
    if (!state.block_token && !state.store.dns_backup.empty()) {
      restore_dns(state, services.runner);
      save_store(state);
    }
    return connected;
  }
  lift_block(state, services.runner);
  if (automatic) {
    if (state.failures < UINT32_MAX) ++state.failures;
    state.next_attempt_at = services.clock.unix_now() + backoff_seconds(state.failures);
  } else {
    state.store.should_connect = false;
    save_store(state);
  }
  return connected;
}

void reconnect(const Services &services, DaemonState &state) {
  auto connected = connect_with_backoff(services, state, std::nullopt, true);
  if (!connected) set_tunnel_error(state, connected.error());
}

} // namespace tindrell::daemon
