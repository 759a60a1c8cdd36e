/*
 * Backs the service clock with the standard steady clock, which never steps back, and a
 * thread-blocking sleep.
 */
#include "main/services.hpp"

#include <thread>

namespace tindrell::daemon {

std::chrono::steady_clock::time_point SystemServiceClock::monotonic_now() const {
  return std::chrono::steady_clock::now();
}

void SystemServiceClock::sleep(std::chrono::milliseconds duration) const { std::this_thread::sleep_for(duration); }

} // namespace tindrell::daemon
