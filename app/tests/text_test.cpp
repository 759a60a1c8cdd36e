#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace tindrell::app;

namespace {

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  };
  for (const Case &c : {
           Case{"", ""}, Case{"plain \u00e9\u20ac\U0001F600", "plain \u00e9\u20ac\U0001F600"},
           Case{"a\xFF"
                "b",
                "a\uFFFD"
                "b"},
           Case{"\xC0\x80", "\uFFFD\uFFFD"},                     // overlong
           Case{"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},           // surrogate
           Case{"\xE2\x82", "\uFFFD"},                           // cut short at the end
           Case{"\xE2\x82x", "\uFFFDx"},                         // cut short in the middle
           Case{"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
       }) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
  }
}

TEST(TrimWhiteSpace, BothEndsUnicode) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_white_space("\u00a0\u2003answer\u3000"), "answer");
  EXPECT_EQ(trim_white_space("\u00e9"), "\u00e9");
  EXPECT_EQ(trim_white_space("  "), "");
  EXPECT_EQ(trim_white_space("x\u200b"), "x\u200b"); // a zero-width space is not white space
}

} // namespace
