// The record of the packet filter's enable references in the state file:
// each is written down the moment it is taken and struck off once given
// back, so that a service killed at any point leaves none that the next
// start or `unblock` cannot release.
#pragma once

#include <string>

#include "main/state.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/kill_switch.hpp"

namespace tindrell::daemon {

// Adds the token to the record (once) and saves at once.
void record_pf_token(DaemonState &state, const std::string &token);
// Strikes the token off; the next save writes it.
void forget_pf_token(Store &store, const std::string &token);

// What a bring-up reports its references to, with the lock held.
tunnel::PfTokenLedger pf_token_ledger(DaemonState &state);

// Gives back every recorded reference, at start-up when no rules are to
// stay; the record is left empty.
void release_recorded_pf_tokens(Store &store, ProgramRunner &runner);

} // namespace tindrell::daemon
