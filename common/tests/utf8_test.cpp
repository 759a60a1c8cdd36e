#include <gtest/gtest.h>

#include "tindrell/utf8.hpp"

namespace tindrell {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequenceOnce) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"G\xC3\xB6teborg \xE2\x82\xAC \xF0\x9F\x98\x80", "G\xC3\xB6teborg \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R}, // cut short at the end: one replacement
      {"\xE2\x82"
       "x",
       R + "x"},                           // cut short in the middle, the next byte kept
      {"\xC0\xAF", R + R},                 // overlong lead: each byte
      {"\xC0\x80", R + R},                 // overlong NUL
      {"\xED\xA0\x80", R + R + R},         // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
      {"end\xF0\x9F\x98", "end" + R},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in))) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), lossy_utf8(c.in) == c.in) << c.in;
  }
}

} // namespace
} // namespace tindrell
