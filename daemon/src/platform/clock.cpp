/*
 * Backs the clock interface with the standard library's clocks, cutting wall time down to unsigned
 * whole seconds.
 */
#include "platform/clock.hpp"

#include <thread>

namespace tindrell::platform {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Tested before the cast: -5 would otherwise wrap to a huge unsigned time.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t SystemClock::unix_now() const { return unix_seconds(std::chrono::system_clock::now()); }

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep(std::chrono::milliseconds duration) const { std::this_thread::sleep_for(duration); }

} // namespace tindrell::platform
