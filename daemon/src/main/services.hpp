// What the service works through besides its state: the external programs,
// the clocks, the engine's counters, the connect sequence, key rotation, the
// latency probe and the peer check. Production wiring is in main.cpp; tests
// hand in fakes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "crypto/secret_text.hpp"
#include "main/clock.hpp"
#include "main/probe_sweep.hpp"
#include "main/rotation.hpp"
#include "main/state.hpp"
#include "tindrell/result.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/engine_config.hpp"
#include "tunnel/live_tunnel.hpp"

namespace tindrell::daemon {

// One whole connection attempt with the lock held; the country is the
// request's (none: keep the stored choice).
using ConnectFn = std::function<Result<void>(DaemonState &state, const std::optional<std::string> &country)>;

// What a rotation attempt means to the supervisor.
struct RotationStep {
  enum class Kind { Rotated, RetryLater, Nothing };
  Kind kind = Kind::Nothing;
  crypto::SecretText private_key; // the new key as hex, with Rotated
};

// The rotation in its three steps, so that the control plane is waited for
// without the state lock.
struct KeyRotation {
  // Whether the stored device key is due for a change at `now`.
  std::function<bool(const DaemonState &state, std::uint64_t now)> due;
  // With the lock held: the call, its key saved as pending; the step at once
  // when there is nothing to send.
  std::function<std::variant<RotationCall, RotationStep>(DaemonState &state, const std::string &account_number)> begin;
  // Without the lock.
  std::function<void(RotationCall &call)> send;
  // With the lock held: Nothing when the answer was dropped, the account or
  // the device having changed meanwhile.
  std::function<RotationStep(DaemonState &state, RotationCall call)> finish;
};

// A relay host and its round-trip time in whole milliseconds.
using LatencySample = std::pair<std::string, std::uint32_t>;
using ProbeFn = std::function<std::optional<LatencySample>(const std::string &host)>;

// The counters and handshake age of a running engine, named as its socket is
// (one configuration exchange). Called without the state lock, on a copy of
// the name: it may wait for the engine's time-out.
using EngineStatsFn = std::function<Result<tunnel::EngineStats>(const std::string &engine_name)>;
// A configuration text ("key=value" lines) sent to a running engine, named
// as its socket is. Called without the state lock, like the counters.
using EngineSetFn = std::function<Result<void>(const std::string &engine_name, std::string_view config)>;

// Who is on the other end of a control connection.
struct PeerCheck {
  std::function<Result<uid_t>(int fd)> peer_uid;
  // The owner of "/dev/console"; none when it cannot be examined.
  std::function<std::optional<uid_t>()> console_owner;
};

struct Services {
  ProgramRunner &runner;
  const Clock &clock;
  ConnectFn connect;
  KeyRotation rotation;
  ProbeFn probe;
  EngineStatsFn engine_stats;
  EngineSetFn engine_set;
  PeerCheck peers;
  // The stop's last step before the process ends: every engine process is
  // ended and waited for, within a few seconds. Those the shutdown dropped
  // would otherwise end on their own time, a stopped one never.
  std::function<void()> end_engines{};
};

// The state behind its lock together with what works on it; one per process,
// shared by every thread.
struct Daemon {
  Daemon(DaemonState state, Services services) : shared(std::move(state)), services(std::move(services)) {}
  SharedState shared;
  Services services;
  // When a status last asked for the engine's counters (monotonic ticks, 0
  // for never).
  std::atomic<std::int64_t> last_counter_read{0};
  // Last, so that they go first: a sweep or a reading still running uses
  // the members above.
  SweepThread sweep;
  SweepThread counter_reads;
};

} // namespace tindrell::daemon
