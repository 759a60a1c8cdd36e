#include "main/lifecycle.hpp"

#include <utility>

#include "main/state_file.hpp"
#include "tindrell/result.hpp"

namespace tindrell::daemon {

tunnel::Owners owners(DaemonState &state, ProgramRunner &runner) {
  return tunnel::Owners(state.live_tunnel, state.kill_switch, state.store.dns, runner, store_saver(state));
}

bool keep_rules(const Store &store) { return store.kill_switch && store.should_connect && store.protected_; }

void teardown(DaemonState &state, ProgramRunner &runner) {
  owners(state, runner).drop_all();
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
  // A connect waiting without the lock does not need the flag: this
  // request's new wish ends its waits.
  CANCEL_REQUESTED.exchange(false);
}

void lift_block(DaemonState &state, ProgramRunner &runner) {
  owners(state, runner).lift();
  state.store.protected_ = false;
  save_store(state);
}

void lift_unwanted_block(DaemonState &state, ProgramRunner &runner) {
  if (!owners(state, runner).lift_unwanted_block(state.store.kill_switch)) return;
  state.store.protected_ = false;
  save_store(state);
}

std::optional<SharedState::Guard> shutdown(SharedState &shared, ProgramRunner &runner) {
  auto guard = shared.lock();
  if (!guard) return std::nullopt;
  DaemonState &state = **guard;
  (void)new_wish(state); // a connect waiting without the lock gives up on its return
  if (keep_rules(state.store)) {
    // The reference stays on record for the next start, which releases it
    // once its own block is loaded. Any older one on record (a failed
    // start-up block) stays too: it may be all that keeps the old rules
    // working. The tunnel's DNS servers stay with the rules, and the backup
    // with them for whichever start or command lifts the block.
    owners(state, runner).keep_across_restart();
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
