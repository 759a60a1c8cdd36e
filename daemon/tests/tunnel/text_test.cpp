/*
 * Checks that the address helpers accept only complete IPv4 or IPv6 literals, turning away names,
 * options, prefixes and stray characters.
 */
#include <gtest/gtest.h>

#include "tunnel/address.hpp"
#include "tunnel/text.hpp"

using namespace tindrell::tunnel;

TEST(Addresses, OnlyLiteralsPass) {
  EXPECT_EQ(ipv4_literal("10.64.0.1"), "10.64.0.1");
  for (const char *bad : {"", "10.64.0", "10.64.0.1 ", "-n", "example.com", "10.64.0.256", "::1", "10.64.0.1/32"})
    EXPECT_FALSE(ipv4_literal(bad)) << bad;
  EXPECT_EQ(ipv6_literal("fc00::1"), "fc00::1");
  EXPECT_EQ(ipv6_literal("fe80::1%en0"), "fe80::1%en0");
  for (const char *bad : {"", "fc00::1 ", "-x", "fe80::1%", "fe80::1%en0;x", "10.0.0.1", "g::1"})
    EXPECT_FALSE(ipv6_literal(bad)) << bad;
  // The explicit length keeps the NUL inside the string; a check stopping there would see a valid
  // 1.2.3.4.
  EXPECT_FALSE(ipv4_literal(std::string("1.2.3.4\0x", 9)));
  EXPECT_TRUE(is_ip_literal("1.1.1.1"));
  EXPECT_TRUE(is_ip_literal("2606:4700::1111"));
  EXPECT_FALSE(is_ip_literal("Empty"));
}
