/*
 * Checks that run_bounded runs each index exactly once, with no jobs, fewer jobs than workers or
 * more, though some jobs throw.
 */
#include "main/bounded_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tindrell::daemon {
namespace {

TEST(RunBounded, EveryJobOnceEvenWhenSomeThrow) {
  struct Case {
    std::size_t count, workers;
  };
  for (const Case c : {Case{0, 16}, Case{1, 16}, Case{5, 16}, Case{100, 3}, Case{40, 1}}) {
    SCOPED_TRACE(std::to_string(c.count) + " jobs, " + std::to_string(c.workers) + " workers");
    std::mutex mutex;
    std::vector<int> runs(c.count, 0);
    run_bounded(c.count, c.workers, [&](std::size_t i) {
      {
        std::lock_guard lock(mutex);
        ++runs.at(i);
      }
      // Thrown after the count, so failed jobs count too: with 40 jobs and one worker, job 3
      // throws and 4 to 39 must still run.
      if (i % 7 == 3) throw std::runtime_error("this job fails");
    });
    EXPECT_EQ(runs, std::vector<int>(c.count, 1));
  }
}

} // namespace
} // namespace tindrell::daemon
