/*
 * Reads the engine's counters in three steps: the tunnel's identity and engine name are copied
 * under the lock, the engine is queried with the lock released, and the answer is stored under a
 * second lock. The identity copied first ties the answer to its tunnel.
 */
#include "main/engine_reading.hpp"

namespace tindrell::daemon {

std::optional<EngineQuery> engine_query(const DaemonState &state) {
  if (!state.live_tunnel || !state.live_tunnel->engine || tunnel::engine_stopped(*state.live_tunnel))
    return std::nullopt;
  return EngineQuery{tunnel_identity(*state.live_tunnel), state.live_tunnel->engine->name};
}

std::optional<tunnel::EngineStats> store_reading(DaemonState &state, const EngineQuery &query,
                                                 const Result<tunnel::EngineStats> &answer,
                                                 std::chrono::steady_clock::time_point now) {
  // The lock was free during the query, so another tunnel may stand here by now.
  if (!state.live_tunnel || tunnel_identity(*state.live_tunnel) != query.tunnel) return std::nullopt;
  // A query that failed says nothing of the counters: the last ones read
  // stand, rather than show the bytes falling to 0 until the next.
  if (!answer) return std::nullopt;
  state.engine_reading = EngineReading{query.tunnel, *answer, now};
  return *answer;
}

void read_engine_counters(Daemon &daemon) {
  std::optional<EngineQuery> query;
  {
    auto guard = daemon.shared.lock();
    if (!guard) return;
    query = engine_query(**guard);
  }
  if (!query) return;
  auto answer = daemon.services.engine_stats(query->name);
  auto guard = daemon.shared.lock();
  if (!guard) return;
  (void)store_reading(**guard, *query, answer, daemon.services.clock.monotonic_now());
}

void refresh_counters_soon(Daemon &daemon) {
  if (daemon.counter_reads.running()) return;
  const auto last = daemon.last_counter_read.load();
  const auto now = daemon.services.clock.monotonic_now().time_since_epoch().count();
  const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(COUNTER_READ_EVERY).count();
  // A stored 0 means no reading yet. After one at 5.0 s, a call at 5.4 s returns here and one at
  // 6.0 s goes on.
  if (last != 0 && now - last < every) return;
  // Set before the reading starts, so the interval runs from start to start, however long the
  // query takes.
  daemon.last_counter_read = now;
  (void)daemon.counter_reads.start([&daemon] { read_engine_counters(daemon); });
}

} // namespace tindrell::daemon
