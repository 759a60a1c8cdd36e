#include <gtest/gtest.h>

#include "update/run_tool.hpp"

using namespace tindrell::app;

// A producer that never stops is cut off at the limit instead of filling
// memory, and reads as ended by a signal.
TEST(RunTool, StopsAnEndlessProducerAtTheLimit) {
  tindrell::SystemProgramRunner runner;
  RunOptions options;
  options.stdout_limit = 100000;
  auto r = run_tool(runner, "/usr/bin/yes", {}, options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->out_overflow);
  EXPECT_EQ(r->out.size(), 100000u);
  EXPECT_NE(r->signal, 0);
  EXPECT_FALSE(r->succeeded());
}

TEST(RunTool, ProgramThatCannotStart) {
  tindrell::SystemProgramRunner runner;
  auto r = run_tool(runner, "/nonexistent/program", {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  auto s = start_tool(runner, "/nonexistent/program", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "No such file or directory");
}
