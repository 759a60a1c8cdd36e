// The clock the service's code is handed, and the waits measured on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/clock.hpp"

namespace tindrell::daemon {

// The service's one clock, shared with the bring-up.
using platform::Clock;
using platform::SystemClock;
using platform::unix_seconds;

// A point on the monotonic clock before which something waits; none: no wait.
using WaitUntil = std::optional<std::chrono::steady_clock::time_point>;

inline bool wait_over(const WaitUntil &until, std::chrono::steady_clock::time_point now) {
  return !until || now >= *until;
}

} // namespace tindrell::daemon
