/*
 * Workers claim indexes from one shared atomic counter until it reaches count, and the caller
 * joins them all before the locals they refer to go away.
 */
#include "main/bounded_pool.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tindrell::daemon {

void run_bounded(std::size_t count, std::size_t workers, const std::function<void(std::size_t)> &job) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        job(i);
      } catch (...) {
        // This job gives no result; the others go on.
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(std::min(count, workers));
  for (std::size_t i = 0; i < std::min(count, workers); ++i) {
    try {
      threads.emplace_back(work);
    } catch (...) {
      // Threads already started still drain the counter, so the jobs left are not lost.
      break;
    }
  }
  for (auto &thread : threads)
    thread.join();
}

} // namespace tindrell::daemon
