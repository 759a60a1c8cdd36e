/*
 * Exercises the lock around the daemon's state and the global cancel flag. State is reached only
 * through the guard from lock(), which gives either access or an error. An exception that unwinds
 * through a held guard poisons the state for later callers; one thrown elsewhere does not.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "main/state.hpp"

using namespace tindrell::daemon;

TEST(SharedState, ChangesPersistAcrossLocks) {
  SharedState shared(DaemonState{});
  {
    auto g = shared.lock();
    ASSERT_TRUE(g);
    EXPECT_TRUE((*g)->store.kill_switch);
    (*g)->failures = 3;
  }
  auto g = shared.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->failures, 3u);
}

TEST(SharedState, ExclusiveBetweenThreads) {
  SharedState shared(DaemonState{});
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      auto g = shared.lock();
      ASSERT_TRUE(g);
      (*g)->failures += 1;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // Two threads add 2000 each; a lost update would leave less than 4000.
  EXPECT_EQ((*shared.lock())->failures, 4000u);
}

TEST(SharedState, ThreadFailingWhileHoldingPoisons) {
  SharedState shared(DaemonState{});
  std::thread t([&] {
    try {
      auto g = shared.lock();
      ASSERT_TRUE(g);
      (*g)->failures = 1;
      // Unwinding destroys g, which poisons the state. The catch stays inside the thread, since an
      // escaping exception would call std::terminate.
      throw std::runtime_error("step failed half way");
    } catch (const std::runtime_error &) {
    }
  });
  t.join();
  // The second round shows that a refused lock neither clears the poison nor blocks the next
  // caller.
  for (int i = 0; i < 2; ++i) {
    auto g = shared.lock();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "poisoned");
  }
}

TEST(SharedState, ExceptionOutsideTheLockDoesNotPoison) {
  SharedState shared(DaemonState{});
  try {
    { auto g = shared.lock(); }
    throw std::runtime_error("after the lock was let go");
  } catch (const std::runtime_error &) {
  }
  // Taking the lock while already unwinding is no failure under it either.
  struct LocksInDestructor {
    SharedState &s;
    ~LocksInDestructor() { EXPECT_TRUE(s.lock()); }
  };
  try {
    LocksInDestructor l{shared};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error &) {
  }
  EXPECT_TRUE(shared.lock());
}

TEST(CancelFlag, StartsClearAndExchanges) {
  EXPECT_FALSE(CANCEL_REQUESTED.load());
  EXPECT_FALSE(CANCEL_REQUESTED.exchange(true));
  // Also puts the process-wide flag back to false for other tests.
  EXPECT_TRUE(CANCEL_REQUESTED.exchange(false));
}
