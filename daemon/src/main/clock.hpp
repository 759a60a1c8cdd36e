// Wall-clock time in whole Unix seconds, the unit of every stored time.
#pragma once

#include <chrono>
#include <cstdint>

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
};

class SystemClock final : public Clock {
public:
  std::uint64_t unix_now() const override { return daemon::unix_now(); }
};

} // namespace tindrell::daemon
