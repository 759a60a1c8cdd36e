// Undoing what the service set up on the Mac: the user's disconnect, the
// full teardown, lifting the kill-switch block, and the stop on a signal.
#pragma once

#include <optional>
#include <string>

#include "main/state.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/owners.hpp"

namespace tindrell::daemon {

// The state's tunnel, kill switch and DNS override, saved through the state
// file when the DNS record changes. Every path that takes the tunnel down or
// lifts the rules goes through it.
tunnel::Owners owners(DaemonState &state, ProgramRunner &runner);

// The kill-switch rules were loaded when the service last stopped and must
// stay until a new tunnel replaces them.
bool keep_rules(const Store &store);

// All with the lock held. Live tunnel, kill switch and DNS undone; saved.
// The connection wish, `protected` and the tunnel state stay as they are.
void teardown(DaemonState &state, ProgramRunner &runner);

// The user's disconnect: nothing wanted, nothing kept, the cancel flag cleared.
void disconnect(DaemonState &state, ProgramRunner &runner);

// Lifts the kill switch's rules held without a tunnel, and puts
// the machine's DNS servers back, which a tunnel's stayed in place for while
// the rules held; saved.
void lift_block(DaemonState &state, ProgramRunner &runner);

// `lift_block` when the kill switch is switched off and its block is still
// loaded; else nothing.
void lift_unwanted_block(DaemonState &state, ProgramRunner &runner);

// The stop: either only the tunnel goes and the rules stay for the next
// start, or everything is undone; saved. The lock is handed back to the
// caller, who holds it until the process ends so that no request starts on
// a state that has been shut down. None when the lock is poisoned.
std::optional<SharedState::Guard> shutdown(SharedState &shared, ProgramRunner &runner);

// The tunnel state becomes this error; nothing else changes, nothing saved.
void set_tunnel_error(DaemonState &state, std::string message);

} // namespace tindrell::daemon
