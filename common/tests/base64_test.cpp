/*
 * Compares base64_encode with fixed pairs that cover every padding length and non-text bytes.
 */
#include <gtest/gtest.h>

#include "tindrell/base64.hpp"

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto &c : cases)
    EXPECT_EQ(tindrell::base64_encode(c.in), c.out);
  // 32 bytes are ten groups of three and two over: 43 digits and one '='.
  EXPECT_EQ(tindrell::base64_encode(std::string(32, '\0')), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
}
