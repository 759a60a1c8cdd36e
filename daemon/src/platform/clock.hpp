// The service's one clock: wall-clock time in whole Unix seconds (the unit of
// every stored time), the monotonic time that every wait and age is measured
// on (the wall clock can be set back or forward at any moment), and the sleep
// between two polls. Tests pass one whose sleep only moves time on.
#pragma once

#include <chrono>
#include <cstdint>

namespace tindrell::platform {

// Whole seconds since 1970; a time before 1970 gives 0.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

class Clock {
public:
  virtual ~Clock() = default;
  // Whole Unix seconds; 0 before 1970.
  virtual std::uint64_t unix_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual void sleep(std::chrono::milliseconds duration) const = 0;
};

class SystemClock final : public Clock {
public:
  std::uint64_t unix_now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  void sleep(std::chrono::milliseconds duration) const override;
};

} // namespace tindrell::platform
