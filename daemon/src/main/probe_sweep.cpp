/*
 * Runs at most one sweep at a time on its own thread.
 */
#include "main/probe_sweep.hpp"

#include <utility>

namespace tindrell::daemon {

SweepThread::~SweepThread() { wait(); }

bool SweepThread::start(std::function<void()> sweep) {
  std::lock_guard lock(mutex_);
  if (running_.load()) return false;
  if (thread_.joinable()) thread_.join(); // ended already
  // Set before the thread exists, so that a very short sweep cannot clear the flag first and leave
  // it stuck at true.
  running_ = true;
  try {
    thread_ = Thread([this, sweep = std::move(sweep)] {
      try {
        sweep();
      } catch (...) {
        // This sweep stores nothing; the next one measures again.
      }
      // Cleared without the mutex: wait() holds it while joining.
      running_ = false;
    });
  } catch (...) {
    running_ = false;
    return false;
  }
  return true;
}

void SweepThread::wait() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) thread_.join();
}

} // namespace tindrell::daemon
