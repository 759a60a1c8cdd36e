// Start-up recovery: repairing what a crash or an earlier stop left behind,
// or loading the block again when the kill switch must hold across the
// restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "main/services.hpp"
#include "main/state.hpp"
#include "main/state_file.hpp"
#include "tunnel/pf_rules.hpp"

namespace tindrell::daemon {

inline constexpr int STARTUP_BLOCK_ATTEMPTS = 5;
inline constexpr std::chrono::seconds STARTUP_BLOCK_PAUSE{1};

inline constexpr const char *BLOCK_HOLDS_TEXT = "Reconnecting. Traffic is blocked until then.";

// The stored online relays whose host is an IPv4 literal, in order (names are
// skipped, not resolved), each with the ports a connect would try on it.
std::vector<tunnel::RelayPass> startup_block_relays(const Store &store);

// Loads the block rules without a tunnel (five tries, a pause between two)
// for a connection that is wanted but down, at start-up or when the kill
// switch is turned on meanwhile, and sets the tunnel state to say so; saved.
// Whether the rules are loaded.
bool startup_block(const Services &services, DaemonState &state);

// From the loaded record to the state the threads will share: DNS put back,
// leftover rules flushed and their references released, or the block loaded
// again; saved. Nothing here waits on the control plane.
DaemonState recover(const Services &services, LoadedStore loaded, api::ApiClient api);

// The account refresh that follows a start, when logged in and not behind
// the block, its calls made without the lock; a failure is written to
// standard error. False when the lock came back poisoned.
bool startup_refresh(DaemonState &state, const Clock &clock);

} // namespace tindrell::daemon
