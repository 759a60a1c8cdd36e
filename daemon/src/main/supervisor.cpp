#include "main/supervisor.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "main/account.hpp"
#include "main/backoff.hpp"
#include "main/bounded_pool.hpp"
#include "main/engine_reading.hpp"
#include "main/lifecycle.hpp"
#include "main/refresh.hpp"
#include "main/startup.hpp"
#include "tunnel/engine_config.hpp"

namespace tindrell::daemon {

namespace {

using std::chrono::nanoseconds;

nanoseconds to_duration(const tunnel::HandshakeAge &age) {
  // Far beyond any limit, and still no overflow of the nanosecond count.
  constexpr std::uint64_t MAX_SECONDS = 1'000'000'000;
  std::uint64_t sec = std::min(age.sec, MAX_SECONDS);
  return std::chrono::seconds(static_cast<std::int64_t>(sec)) + nanoseconds(age.nsec);
}

// The engine's age when it gives one, remembered on the monotonic clock;
// without one (none yet, or a handshake time ahead of a clock set back), the
// age of the last handshake seen.
std::optional<nanoseconds> handshake_age(const std::optional<tunnel::EngineStats> &reading, tunnel::LiveTunnel &live,
                                         std::chrono::steady_clock::time_point now) {
  auto age = reading_handshake_age(reading);
  if (age) live.handshake_seen = now - *age;
  if (!live.handshake_seen) return std::nullopt;
  return now - *live.handshake_seen;
}

void check_tunnel_health(const Services &services, DaemonState &state,
                         const std::optional<tunnel::EngineStats> &reading) {
  tunnel::LiveTunnel &live = *state.live_tunnel;
  auto now = services.clock.monotonic_now();
  std::optional<nanoseconds> since_rekey;
  if (live.rekey_started) since_rekey = now - *live.rekey_started;
  auto verdict = check_health(handshake_age(reading, live, now), since_rekey, now - live.up_since);
  if (verdict.clear_rekey) live.rekey_started.reset();
  if (verdict.reconnect) {
    reconnect(services, state);
    return;
  }
  // A classical tunnel tries the post-quantum upgrade again once allowed.
  if (!live.quantum && wait_over(state.pq_retry_after, now)) reconnect(services, state);
}

bool proven(const Services &services, const tunnel::LiveTunnel &live) {
  return services.clock.monotonic_now() - live.up_since > ENGINE_PROVEN_TIME;
}

// A rotated key on its way into a classical tunnel's engine, pushed without
// the lock: a stopped engine makes the push wait for its time-out.
struct KeyPush {
  EngineQuery engine; // the tunnel it is meant for, and its engine's name
  crypto::SecretText config;
};

// With the lock held: what the step asks of the tunnel, the push to make
// outside the lock when it asks for one.
std::optional<KeyPush> take_rotation_step(const Services &services, DaemonState &state, const RotationStep &step) {
  switch (step.kind) {
  case RotationStep::Kind::Rotated: {
    if (!state.live_tunnel) return std::nullopt;
    if (state.live_tunnel->quantum) {
      // The post-quantum key does not come from the device key: rebuild.
      reconnect(services, state);
      return std::nullopt;
    }
    auto name = tunnel::engine_name(*state.live_tunnel);
    if (!name) {
      std::cerr << "rekey: " << name.error() << std::endl;
      reconnect(services, state);
      return std::nullopt;
    }
    return KeyPush{{tunnel_identity(*state.live_tunnel), std::move(*name)},
                   tunnel::private_key_config(step.private_key.view())};
  }
  case RotationStep::Kind::RetryLater:
    state.rekey_retry_after = services.clock.monotonic_now() + std::chrono::seconds(ROTATION_RETRY_SECONDS);
    return std::nullopt;
  case RotationStep::Kind::Nothing: return std::nullopt;
  }
  return std::nullopt;
}

// With the lock held: the rotation's call when one is due; a step that needs
// no call is taken at once.
using RotationBegun = std::variant<RotationCall, KeyPush>;
std::optional<RotationBegun> begin_rotation(const Services &services, DaemonState &state) {
  if (!state.tunnel.is<Tunnel::Connected>() || !state.live_tunnel) return std::nullopt;
  if (!wait_over(state.rekey_retry_after, services.clock.monotonic_now()) || !state.store.device) return std::nullopt;
  if (!services.rotation.due || !services.rotation.due(state, services.clock.unix_now())) return std::nullopt;
  auto account = require_login(state);
  if (!account) return std::nullopt;
  auto begun = services.rotation.begin(state, *account);
  if (auto *call = std::get_if<RotationCall>(&begun)) return RotationBegun{std::move(*call)};
  auto push = take_rotation_step(services, state, std::get<RotationStep>(begun));
  if (!push) return std::nullopt;
  return RotationBegun{std::move(*push)};
}

// The key sent and pushed with the lock free, each answer taken under it: the
// control plane may take its time-out twice over, and a stopped engine its
// own. A logout, a login or a new device meanwhile drops the answer; a push
// acts only on the tunnel it was meant for.
void finish_rotation(Daemon &daemon, RotationBegun begun) {
  const Services &services = daemon.services;
  if (auto *call = std::get_if<RotationCall>(&begun)) {
    services.rotation.send(*call);
    auto guard = daemon.shared.lock();
    if (!guard) return;
    RotationStep step = services.rotation.finish(**guard, std::move(*call));
    auto push = take_rotation_step(services, **guard, step);
    if (!push) return;
    begun = std::move(*push);
  }
  const KeyPush &push = std::get<KeyPush>(begun);
  auto pushed = services.engine_set(push.engine.name, push.config.view());
  auto guard = daemon.shared.lock();
  if (!guard) return;
  DaemonState &state = **guard;
  if (!state.live_tunnel || tunnel_identity(*state.live_tunnel) != push.engine.tunnel) return;
  if (pushed) {
    state.live_tunnel->rekey_started = services.clock.monotonic_now();
    return;
  }
  std::cerr << "rekey: " << pushed.error() << std::endl;
  reconnect(services, state);
}

std::vector<std::string> probe_hosts(const DaemonState &state) {
  std::vector<std::string> hosts;
  if (state.relay_list)
    for (const auto &relay : state.relay_list->relays)
      hosts.push_back(relay.host);
  return hosts;
}

// Each distinct host once, however many relays share it, with at most
// PROBE_CONCURRENCY probes at a time.
std::map<std::string, std::uint32_t> sweep(const Services &services, const std::vector<std::string> &hosts) {
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const auto &host : hosts)
    if (seen.insert(host).second) distinct.push_back(host);
  std::vector<std::optional<LatencySample>> results(distinct.size());
  run_bounded(distinct.size(), PROBE_CONCURRENCY, [&](std::size_t i) { results[i] = services.probe(distinct[i]); });
  std::map<std::string, std::uint32_t> table;
  for (auto &result : results)
    if (result) table[result->first] = result->second;
  return table;
}

// On the sweep's own thread: the lock is taken only to store the results.
void sweep_and_store(Daemon &daemon, const std::vector<std::string> &hosts) {
  auto table = sweep(daemon.services, hosts);
  auto guard = daemon.shared.lock();
  if (!guard) return;
  DaemonState &state = **guard;
  // Measured for a list that has since been replaced: the next sweep
  // measures the new one.
  if (probe_hosts(state) != hosts) return;
  state.latency = std::move(table);
  if (state.relay_list) state.countries = build_country_list(*state.relay_list, state.latency);
}

} // namespace

std::optional<nanoseconds> reading_handshake_age(const std::optional<tunnel::EngineStats> &reading) {
  if (!reading || !reading->last_handshake) return std::nullopt;
  return to_duration(*reading->last_handshake);
}

HealthVerdict check_health(std::optional<nanoseconds> age, std::optional<nanoseconds> since_rekey,
                           nanoseconds since_up) {
  if (since_rekey && age && *age < *since_rekey) return {*age > HANDSHAKE_LIMIT, true};
  if (since_rekey) return {*since_rekey > REKEY_WINDOW, false};
  if (age) return {*age > HANDSHAKE_LIMIT, false};
  return {since_up > HANDSHAKE_LIMIT, false};
}

bool refresh_due(const DaemonState &state, std::uint64_t tick) {
  // Built from a held list behind the block: what the control plane says
  // now (relays withdrawn or re-keyed) is fetched through the tunnel at once.
  if (state.refresh_owed && state.live_tunnel) return true;
  bool catching_up =
      !state.cached_account || state.refresh_failed || (state.countries.empty() && state.store.account_active == true);
  return tick % (catching_up ? REFRESH_CATCH_UP_EVERY : REFRESH_EVERY) == 0;
}

bool probes_due(const DaemonState &state, std::uint64_t tick) {
  auto hosts = probe_hosts(state);
  bool pending = !hosts.empty() && std::any_of(hosts.begin(), hosts.end(),
                                               [&](const std::string &host) { return !state.latency.contains(host); });
  return tick == PROBE_FIRST_TICK || tick % PROBE_EVERY == 0 || (pending && tick % PROBE_PENDING_EVERY == 0);
}

void supervisor_first_act(Daemon &daemon) {
  auto guard = daemon.shared.lock();
  if (!guard) return;
  DaemonState &state = **guard;
  // Behind the block the refresh waits for the tunnel (the passes below
  // catch up), and the connect uses what is held.
  if (!startup_refresh(state, daemon.services.clock)) return;
  // A user's connect during the refresh's calls is the first connect.
  if (state.store.should_connect && !state.live_tunnel && !connect_waiting(state)) reconnect(daemon.services, state);
}

namespace {

// The engine asked outside the lock: a stopped engine costs its time-out here
// and not in every status. The reading goes into the state when the same
// tunnel still stands.
struct EngineAnswer {
  EngineQuery query;
  Result<tunnel::EngineStats> stats;
};

std::optional<EngineAnswer> ask_engine(Daemon &daemon) {
  std::optional<EngineQuery> query;
  {
    auto guard = daemon.shared.lock();
    if (!guard) return std::nullopt;
    query = engine_query(**guard);
  }
  if (!query) return std::nullopt;
  auto stats = daemon.services.engine_stats(query->name);
  return EngineAnswer{std::move(*query), std::move(stats)};
}

// What a pass leaves to run without the lock.
struct OutsideWork {
  std::optional<RotationBegun> rotation;
  std::optional<RefreshCall> refresh;
};

std::optional<RefreshCall> refresh_if_due(const Services &services, DaemonState &state, std::uint64_t tick) {
  if (!refresh_due(state, tick) || !state.store.account_number) return std::nullopt;
  // Once at once; a failure retries on the catch-up schedule.
  state.refresh_owed = false;
  return refresh_call_unless_blocked(state, services.clock);
}

// Steps that stay under the lock: the tunnel's health and rebuild, the DNS
// restore, the start of a rotation. The rotation's calls and the refresh to
// run outside, when due.
OutsideWork tend_tunnel(const Services &services, DaemonState &state, std::uint64_t tick,
                        const std::optional<EngineAnswer> &answer) {
  // A connect waiting without the lock owns the tunnel it is building.
  if (connect_waiting(state)) return {};
  std::optional<tunnel::EngineStats> reading;
  if (answer) reading = store_reading(state, answer->query, answer->stats, services.clock.monotonic_now());

  if (state.live_tunnel && tunnel::engine_stopped(*state.live_tunnel)) {
    // Its interface and routes went with the engine: nothing is left to
    // check, and waiting for the handshake limit would let traffic out
    // (or hold it back) for minutes while the status says Connected.
    std::cerr << "engine: " << tunnel::engine_stop_text(*state.live_tunnel) << std::endl;
    engine_died(services, state, proven(services, *state.live_tunnel));
  } else if (state.live_tunnel) {
    if (proven(services, *state.live_tunnel)) state.engine_deaths = 0;
    if (state.live_tunnel->routes.follow_default_route() == tunnel::RouteFollow::restored) {
      // The link came back, but the engine's session went while its packets
      // had no way out: waiting for the handshake limit would show
      // Connected for minutes over a tunnel that carries nothing.
      reconnect(services, state);
    } else {
      // Without a link the tunnel carries nothing; the wish stands and the
      // tunnel is rebuilt as soon as the link is back.
      if (state.live_tunnel->routes.held_back() && state.tunnel.is<Tunnel::Connected>())
        state.tunnel = Tunnel::Connecting{};
      check_tunnel_health(services, state, reading);
    }
  } else if (tick % RECONNECT_EVERY == 0 && state.store.should_connect && state.tunnel.is<Tunnel::Error>() &&
             wait_over(state.next_attempt_at, services.clock.monotonic_now())) {
    reconnect(services, state);
  }
  // A restore that failed is tried again while nothing holds the tunnel's
  // servers in place: they answer only through a tunnel.
  owners(state, services.runner).settle_dns();
  OutsideWork work;
  work.rotation = begin_rotation(services, state);
  work.refresh = refresh_if_due(services, state, tick);
  return work;
}

// The relays to probe, when a sweep is due and may run.
std::vector<std::string> sweep_hosts(const DaemonState &state, std::uint64_t tick) {
  if (!probes_due(state, tick) || state.live_tunnel || state.kill_switch.blocking() || connect_waiting(state))
    return {};
  return probe_hosts(state);
}

} // namespace

void supervisor_pass(Daemon &daemon, std::uint64_t tick) {
  const Services &services = daemon.services;
  auto answer = ask_engine(daemon);
  OutsideWork work;
  std::vector<std::string> hosts;
  {
    auto guard = daemon.shared.lock();
    if (!guard) return;
    work = tend_tunnel(services, **guard, tick, answer);
    if (!work.refresh) hosts = sweep_hosts(**guard, tick);
  }
  if (work.rotation) finish_rotation(daemon, std::move(*work.rotation));
  if (auto &refresh = work.refresh) {
    // The control plane may take its whole time-out; statuses, a disconnect
    // or a logout do not wait for it, and a logout meanwhile wins.
    run_refresh_call(*refresh);
    auto guard = daemon.shared.lock();
    if (!guard) return;
    (void)apply_refresh_call(**guard, std::move(*refresh), services.clock);
    hosts = sweep_hosts(**guard, tick);
  }
  if (hosts.empty()) return;
  // A sweep still running when the next is due measures the same list; this
  // one is skipped.
  (void)daemon.sweep.start([&daemon, hosts = std::move(hosts)] { sweep_and_store(daemon, hosts); });
}

void monitor_loop(Daemon &daemon) {
  try {
    supervisor_first_act(daemon);
  } catch (...) {
    // The lock is poisoned by now; the passes below end at once.
  }
  std::uint64_t tick = 0;
  for (;;) {
    daemon.services.clock.sleep(SUPERVISOR_TICK);
    ++tick;
    try {
      supervisor_pass(daemon, tick);
    } catch (...) {
    }
  }
}

} // namespace tindrell::daemon
