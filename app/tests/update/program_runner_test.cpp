#include <gtest/gtest.h>

#include "update/program_runner.hpp"

using namespace tindrell::app;

TEST(PosixProgramRunner, CapturesBothOutputsAndTheStatus) {
  PosixProgramRunner runner;
  auto r = runner.run("/bin/bash", {"-c", "read -r x; echo \"out$x\"; echo err >&2; exit 3"}, {});
  ASSERT_TRUE(r) << r.error();
  // Standard input is empty, so read gets nothing.
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_FALSE(r->out_overflow);
}

// A producer that never stops is cut off one byte past the limit instead of
// filling memory.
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
