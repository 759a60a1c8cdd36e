// The latency sweep's own thread: a sweep of hundreds of relays on a network
// that drops echo requests takes minutes, and no supervisor pass (reconnect,
// route check, refresh) may wait for it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "tindrell/thread.hpp"

namespace tindrell::daemon {

class SweepThread {
public:
  SweepThread() = default;
  SweepThread(const SweepThread &) = delete;
  SweepThread &operator=(const SweepThread &) = delete;
  // Waits for a sweep still running.
  ~SweepThread();

  // Runs `sweep` on a thread of its own unless one still runs; false when
  // none was started (one still runs, or no thread could be made).
  bool start(std::function<void()> sweep);
  bool running() const { return running_.load(); }
  // Returns once no sweep runs.
  void wait();

private:
  std::mutex mutex_; // guards `thread_`
  Thread thread_;
  std::atomic<bool> running_{false};
};

} // namespace tindrell::daemon
