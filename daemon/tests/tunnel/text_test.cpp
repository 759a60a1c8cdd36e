#include <gtest/gtest.h>

#include "tunnel/address.hpp"
#include "tunnel/text.hpp"

using namespace tindrell::tunnel;

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequenceOnce) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"G\xC3\xB6teborg \xE2\x82\xAC \xF0\x9F\x98\x80", "G\xC3\xB6teborg \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82"
       "A",
       R + "A"},                           // truncated three-byte sequence: one replacement
      {"\xC0\xAF", R + R},                 // overlong lead: each byte
      {"\xED\xA0\x80", R + R + R},         // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
      {"end\xF0\x9F\x98", "end" + R},
  };
  for (const Case &c : cases)
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(Trim, AsciiBlanks) {
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(trim("\n\n"), "");
  EXPECT_EQ(trim(""), "");
}

TEST(Addresses, OnlyLiteralsPass) {
  EXPECT_EQ(ipv4_literal("10.64.0.1"), "10.64.0.1");
  for (const char *bad : {"", "10.64.0", "10.64.0.1 ", "-n", "example.com", "10.64.0.256", "::1", "10.64.0.1/32"})
    EXPECT_FALSE(ipv4_literal(bad)) << bad;
  EXPECT_EQ(ipv6_literal("fc00::1"), "fc00::1");
  EXPECT_EQ(ipv6_literal("fe80::1%en0"), "fe80::1%en0");
  for (const char *bad : {"", "fc00::1 ", "-x", "fe80::1%", "fe80::1%en0;x", "10.0.0.1", "g::1"})
    EXPECT_FALSE(ipv6_literal(bad)) << bad;
  EXPECT_FALSE(ipv4_literal(std::string("1.2.3.4\0x", 9)));
  EXPECT_TRUE(is_ip_literal("1.1.1.1"));
  EXPECT_TRUE(is_ip_literal("2606:4700::1111"));
  EXPECT_FALSE(is_ip_literal("Empty"));
}
