/*
 * Answers the clock interface from the standard library's clocks and blocks the calling thread to
 * sleep.
 */
#include "tunnel/tunnel_clock.hpp"

#include <thread>

namespace tindrell::tunnel {

std::chrono::steady_clock::time_point SystemTunnelClock::monotonic_now() { return std::chrono::steady_clock::now(); }

std::uint64_t SystemTunnelClock::unix_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A wall clock set before 1970 counts negative, which the unsigned cast would turn into a huge
  // time.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void SystemTunnelClock::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

} // namespace tindrell::tunnel
