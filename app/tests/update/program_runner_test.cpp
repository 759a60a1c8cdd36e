#include <gtest/gtest.h>

#include "update/program_runner.hpp"

using namespace tindrell::app;

// A producer that never stops is cut off at the limit instead of filling
// memory, and its killing reads as status -1.
TEST(PosixProgramRunner, StopsAnEndlessProducerAtTheLimit) {
  PosixProgramRunner runner;
  RunOptions options;
  options.stdout_limit = 100000;
  auto r = runner.run("/usr/bin/yes", {}, options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->out_overflow);
  EXPECT_EQ(r->out.size(), 100000u);
  EXPECT_EQ(r->exit_status, -1);
}

TEST(PosixProgramRunner, ProgramThatCannotStart) {
  PosixProgramRunner runner;
  auto r = runner.run("/nonexistent/program", {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  auto s = runner.start("/nonexistent/program", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "No such file or directory");
}
