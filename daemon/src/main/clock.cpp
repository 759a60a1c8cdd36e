/*
 * Turns system clock times into whole, unsigned Unix seconds.
 */
#include "main/clock.hpp"

namespace tindrell::daemon {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A time before 1970 gives 0 instead of wrapping to a huge value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

} // namespace tindrell::daemon
