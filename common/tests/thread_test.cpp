/*
 * Runs real threads to check the stack size, argument passing, and the handle's state after a join
 * or move.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <pthread.h>
#include <unistd.h>

#include "tindrell/thread.hpp"

using namespace tindrell;

namespace {

// Gives 0 when the attributes cannot be read, which fails the caller's lower bound.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
#ifdef __APPLE__
  size = ::pthread_get_stacksize_np(::pthread_self());
#else
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
#endif
  return size;
}

TEST(Thread, RunsItsBodyWithMovedArgumentsOnA2MiBStack) {
  std::size_t seen = 0;
  int got = 0;
  Thread thread(
      [&](std::unique_ptr<int> value) {
        got = *value;
        seen = own_stack_size();
      },
      std::make_unique<int>(7));
  // The join must come before `got` and `seen` are read: both are plain variables the thread
  // writes.
  thread.join();
  EXPECT_EQ(got, 7);
  // The size asked for is a floor: the C library may hand back a larger stack
  // cached from an earlier thread of the process.
  EXPECT_GE(seen, THREAD_STACK_BYTES);
  EXPECT_FALSE(thread.joinable());
}

TEST(Thread, MovesAndDetaches) {
  std::atomic<bool> ran{false};
  Thread first([&] { ran = true; });
  Thread second = std::move(first);
  EXPECT_FALSE(first.joinable());
  ASSERT_TRUE(second.joinable());
  second.join();
  EXPECT_TRUE(ran);

  // The thread holds its own reference, so the flag outlives this test even if the wait below
  // gives up.
  auto done = std::make_shared<std::atomic<bool>>(false);
  Thread([done] { *done = true; }).detach();
  for (int i = 0; i < 30000 && !*done; ++i)
    ::usleep(1000);
  EXPECT_TRUE(*done);
}

} // namespace
