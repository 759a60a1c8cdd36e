#include "main/lifecycle.hpp"

#include <utility>

#include "main/state_file.hpp"

namespace tindrell::daemon {

bool keep_rules(const Store &store) { return store.kill_switch && store.should_connect && store.protected_; }

void teardown(DaemonState &state, ProgramRunner &runner) {
  if (state.live_tunnel) {
    tunnel::LiveTunnel live = std::move(*state.live_tunnel);
    state.live_tunnel.reset();
    // The tunnel's rules go before its routes.
    if (state.kill_switch.guarding()) state.kill_switch.lift(runner, state_saver(state));
    tunnel::teardown_tunnel(std::move(live));
  }
  // The anchor is emptied whether or not rules are known to be loaded.
  state.kill_switch.lift(runner, state_saver(state));
  state.store.dns.restore(runner);
  save_store(state);
}

void disconnect(DaemonState &state, ProgramRunner &runner) {
  state.store.should_connect = false;
  state.store.protected_ = false;
  // On disk before anything is undone: a service that dies half-way must not
  // come back and connect again (and block first) against the user's wish.
  save_store(state);
  teardown(state, runner);
  state.tunnel.value.emplace<Tunnel::Disconnected>();
  state.failures = 0;
  state.next_attempt_at.reset();
  CANCEL_REQUESTED.exchange(false);
}

void lift_block(DaemonState &state, ProgramRunner &runner) {
  state.kill_switch.lift(runner, state_saver(state));
  if (!state.live_tunnel) state.store.dns.restore(runner);
  state.store.protected_ = false;
  save_store(state);
}

std::optional<SharedState::Guard> shutdown(SharedState &shared, ProgramRunner &runner) {
  auto guard = shared.lock();
  if (!guard) return std::nullopt;
  DaemonState &state = **guard;
  if (keep_rules(state.store)) {
    if (state.live_tunnel) {
      tunnel::LiveTunnel live = std::move(*state.live_tunnel);
      state.live_tunnel.reset();
      state.kill_switch.tunnel_gone();
      tunnel::teardown_tunnel(std::move(live));
    }
    // The reference stays on record for the next start, which releases it
    // once its own block is loaded. Any older one on record (a failed
    // start-up block) stays too: it may be all that keeps the old rules
    // working.
    state.kill_switch.keep_across_restart();
    // The tunnel's DNS servers stay with the rules, and the backup with them
    // for whichever start or command lifts the block.
    save_store(state);
  } else {
    teardown(state, runner);
  }
  return std::move(*guard);
}

void set_tunnel_error(DaemonState &state, std::string message) {
  state.tunnel.value.emplace<Tunnel::Error>(Tunnel::Error{std::move(message)});
}

} // namespace tindrell::daemon
