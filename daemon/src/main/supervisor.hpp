// The supervisor: keeps a wanted connection up and healthy without any
// client, rotates the device key, refreshes the account and relays, and
// measures the relays' latency while no tunnel is up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "main/services.hpp"
#include "main/state.hpp"

namespace tindrell::daemon {

inline constexpr std::chrono::seconds SUPERVISOR_TICK{5};
inline constexpr std::chrono::seconds HANDSHAKE_LIMIT{180};
inline constexpr std::chrono::seconds REKEY_WINDOW{60};
inline constexpr std::uint64_t ROTATION_RETRY_SECONDS = 3600;
inline constexpr std::uint64_t RECONNECT_EVERY = 6; // ticks, without a tunnel
inline constexpr std::uint64_t REFRESH_EVERY = 720;
inline constexpr std::uint64_t REFRESH_CATCH_UP_EVERY = 6;
inline constexpr std::uint64_t PROBE_FIRST_TICK = 2;
inline constexpr std::uint64_t PROBE_EVERY = 120;
inline constexpr std::uint64_t PROBE_PENDING_EVERY = 12;
// Probes of one sweep that run at the same time: each is a root `ping`
// process, and the relay list, which decides how many hosts there are,
// comes from outside.
inline constexpr std::size_t PROBE_CONCURRENCY = 16;

// The time since the engine's last handshake by its reading; none without a
// reading (no engine, or it did not answer) or before the first handshake.
std::optional<std::chrono::nanoseconds> reading_handshake_age(const std::optional<tunnel::EngineStats> &reading);

struct HealthVerdict {
  bool reconnect = false;
  bool clear_rekey = false; // a handshake came after the new key was pushed
  bool operator==(const HealthVerdict &) const = default;
};

// `since_rekey`: time since a rotated key was pushed, none when none was.
HealthVerdict check_health(std::optional<std::chrono::nanoseconds> age,
                           std::optional<std::chrono::nanoseconds> since_rekey, std::chrono::nanoseconds since_up);

bool refresh_due(const DaemonState &state, std::uint64_t tick);
bool probes_due(const DaemonState &state, std::uint64_t tick);

// Before the first sleep: a connect when one is wanted.
void supervisor_first_act(Daemon &daemon);

// One pass. The engine is asked, and a due refresh and a due rotation's
// calls and key push run, without the lock; the rest (health, rebuild, the
// rotation's start and its answer) runs under holds of it. A due latency
// sweep is started beside it, on the daemon's sweep thread, and stores its
// results when it ends.
void supervisor_pass(Daemon &daemon, std::uint64_t tick);

// The thread body: first act, then a pass after every tick. Never returns.
[[noreturn]] void monitor_loop(Daemon &daemon);

} // namespace tindrell::daemon
