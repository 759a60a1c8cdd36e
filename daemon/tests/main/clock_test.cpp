/*
 * Checks that unix_seconds drops fractions of a second and gives 0 for times before 1970.
 */
#include <gtest/gtest.h>

#include "main/clock.hpp"

using namespace tindrell::daemon;
using namespace std::chrono;

TEST(Clock, WholeSecondsAndNothingBefore1970) {
  EXPECT_EQ(unix_seconds(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point{milliseconds(1999)}), 1u);
  EXPECT_EQ(unix_seconds(system_clock::time_point{seconds(1700000000)}), 1700000000u);
  EXPECT_EQ(unix_seconds(system_clock::time_point{seconds(-5)}), 0u);
  // Rounded down this would be -1, which an unsigned result would turn into a huge number.
  EXPECT_EQ(unix_seconds(system_clock::time_point{milliseconds(-1)}), 0u);
  EXPECT_GT(SystemClock{}.unix_now(), 1700000000u);
}
