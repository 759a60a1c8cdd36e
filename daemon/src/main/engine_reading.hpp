// Reading the engine's counters and handshake age without the state lock: a
// stopped engine lets a query wait for its whole time-out, and nothing may
// wait for that with the lock held. What the query needs is copied under the
// lock; the answer is stored under it again only while the same tunnel
// stands.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "main/services.hpp"
#include "main/state.hpp"
#include "tindrell/result.hpp"

namespace tindrell::daemon {

// A status starts a new reading when the last is older than this, so that
// a client polling every second sees its counters move.
inline constexpr std::chrono::seconds COUNTER_READ_EVERY{1};

struct EngineQuery {
  TunnelIdentity tunnel;
  std::string name; // the engine's, which names its socket
};

// With the lock held: none without a running engine.
std::optional<EngineQuery> engine_query(const DaemonState &state);

// With the lock held: the answer becomes the state's reading when it came
// from the tunnel that stands; a failed query leaves the last reading as it
// was. The stats stored, none when the tunnel was replaced meanwhile or the
// query failed.
std::optional<tunnel::EngineStats> store_reading(DaemonState &state, const EngineQuery &query,
                                                 const Result<tunnel::EngineStats> &answer,
                                                 std::chrono::steady_clock::time_point now);

// One whole reading: copy, query outside the lock, store.
void read_engine_counters(Daemon &daemon);

// For a status: a reading on the daemon's reader thread when the last is
// older than COUNTER_READ_EVERY and none runs. Never waits for the lock.
void refresh_counters_soon(Daemon &daemon);

} // namespace tindrell::daemon
