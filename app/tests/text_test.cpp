/*
 * Checks that trim_white_space strips ASCII and Unicode blanks from both ends but keeps inner
 * blanks and letters such as é.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace tindrell::app;

namespace {

TEST(TrimWhiteSpace, BothEndsUnicode) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_white_space("\u00a0\u2003answer\u3000"), "answer");
  EXPECT_EQ(trim_white_space("\u00e9"), "\u00e9");
  EXPECT_EQ(trim_white_space("  "), "");
  EXPECT_EQ(trim_white_space("x\u200b"), "x\u200b"); // a zero-width space is not white space
}

} // namespace
