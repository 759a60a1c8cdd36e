// Wall-clock time in whole Unix seconds, the unit of every stored time, and
// the monotonic time that every wait and age is measured on: the wall clock
// can be set back or forward at any moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tindrell::daemon {

// Whole seconds since 1970; a time before 1970 gives 0.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// The system clock now.
std::uint64_t unix_now();

// What code that stores or compares times is handed, so that tests can set
// the time instead of waiting for it.
class Clock {
public:
  virtual ~Clock() = default;
  virtual std::uint64_t unix_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

class SystemClock final : public Clock {
public:
  std::uint64_t unix_now() const override { return daemon::unix_now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
};

// A point on the monotonic clock before which something waits; none: no wait.
using WaitUntil = std::optional<std::chrono::steady_clock::time_point>;

inline bool wait_over(const WaitUntil &until, std::chrono::steady_clock::time_point now) {
  return !until || now >= *until;
}

} // namespace tindrell::daemon
