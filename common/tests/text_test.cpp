/*
 * Checks which bytes trimming removes at either end, and the exact digits of hex encoding.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "tindrell/text.hpp"

namespace tindrell {
namespace {

TEST(Trim, AsciiWhiteSpaceAtTheEndsOnly) {
  // `both` is what trim leaves, `end` what trim_end leaves.
  struct Case {
    std::string_view in, both, end;
  } cases[] = {
      {" \t x y \r\n", "x y", " \t x y"},
      {" \t0.8.0\r\n", "0.8.0", " \t0.8.0"},
      {"0. 8\n\n", "0. 8", "0. 8"},
      {" \r\n\v\f", "", ""},
      {"\n\n", "", ""},
      {"", "", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}, // not ASCII: kept
  };
  for (const Case &c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
}

TEST(HexEncode, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_encode({}), "");
  // 0x00 and 0x0f need their leading zero, so five bytes give ten digits.
  std::array<std::uint8_t, 5> bytes{0x00, 0x0f, 0xa0, 0xff, 0x7e};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff7e");
}

} // namespace
} // namespace tindrell
