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
  bool held = state.live_tunnel.has_value() || state.kill_switch.blocking();
  bool was_protected = state.store.protected_;
  const std::uint64_t wish = new_wish(state);
  auto connected = services.connect(state, country);
  // A newer wish took the state while the connect waited without the lock:
  // what holds now is that wish's, and this attempt counts for nothing.
  if (state.wish != wish) return {};
  if (connected) {
    state.failures = 0;
    state.next_attempt_at.reset();
    // A user's own connect starts a fresh count; the supervisor's keeps it
    // until the tunnel has lasted.
    if (!automatic) state.engine_deaths = 0;
    return connected;
  }
  if (held || was_protected) {
    lift_unwanted_block(state, services.runner);
    // A bring-up with the switch off lifts the rules on its own way down.
    owners(state, services.runner).settle_dns();
    return connected;
  }
  lift_block(state, services.runner);
  if (automatic) {
    if (state.failures < UINT32_MAX) ++state.failures;
    state.next_attempt_at = services.clock.monotonic_now() + std::chrono::seconds(backoff_seconds(state.failures));
  } else {
    state.store.should_connect = false;
    save_store(state);
  }
  return connected;
}

void engine_died(const Services &services, DaemonState &state, bool lasted) {
  if (lasted) state.engine_deaths = 0;
  if (state.engine_deaths < UINT32_MAX) ++state.engine_deaths;
  if (state.engine_deaths == 1 || !state.live_tunnel) {
    reconnect(services, state);
    return;
  }
  owners(state, services.runner).drop_tunnel();
  lift_unwanted_block(state, services.runner);
  state.failures = std::max(state.failures, state.engine_deaths - 1);
  state.next_attempt_at = services.clock.monotonic_now() + std::chrono::seconds(backoff_seconds(state.failures));
  set_tunnel_error(state, ENGINE_STOPPED_TEXT);
}

void reconnect(const Services &services, DaemonState &state) {
  auto connected = connect_with_backoff(services, state, std::nullopt, true);
  if (!connected) set_tunnel_error(state, connected.error());
}

} // namespace tindrell::daemon
