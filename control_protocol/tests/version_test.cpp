/*
 * Covers a strict check of a version's form, a lenient parser that turns unreadable parts into 0,
 * padding, and the comparison. The comparison takes any text as the current version but refuses a
 * malformed candidate.
 */
#include <gtest/gtest.h>

#include "tindrell/version.hpp"

using namespace tindrell;

TEST(Version, Validity) {
  for (const char *ok : {"0.7.1", "1.0", "007.1", "100000.0.0.1", "999999.999999"})
    EXPECT_TRUE(is_valid_version(ok)) << ok;
  // Too few or too many parts, seven digits in a part, empty parts, signs, spaces and non-ASCII
  // digits are all refused.
  for (const char *bad : {"1000000.0", "1", "1.2.3.4.5", "1..2", "1.2.", ".1.2", "1.2a", "+1.2", " 1.2", "", "1.-2",
                          "1.2 ", "\xd9\xa1.2"})
    EXPECT_FALSE(is_valid_version(bad)) << bad;
}

TEST(Version, Parse) {
  // The largest uint64 is kept; one more does not fit and becomes 0.
  struct Case {
    const char *text;
    std::vector<std::uint64_t> parts;
  } cases[] = {
      {"0.7.1", {0, 7, 1}},
      {"1.x.3", {1, 0, 3}},
      {"+2.007", {2, 7}},
      {"1.2.", {1, 2, 0}},
      {"", {0}},
      {"-1.2", {0, 2}},
      {"+.+", {0, 0}},
      {" 1.2", {0, 2}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parse_version(c.text), c.parts) << c.text;
}

TEST(Version, Pad) {
  EXPECT_EQ(pad_version({1, 2}, 4), (std::vector<std::uint64_t>{1, 2, 0, 0}));
  EXPECT_EQ(pad_version({1, 2, 3}, 2), (std::vector<std::uint64_t>{1, 2}));
}

TEST(Version, Newer) {
  // "0.7.1-beta" ends in the unreadable part "1-beta", so it counts as 0.7.0 and 0.7.1 is newer.
  struct Case {
    const char *candidate, *current;
    bool newer;
  } cases[] = {
      {"0.7.2", "0.7.1", true},      {"0.8", "0.7.9.9", true},
      {"0.7.10", "0.7.9", true},     {"0.7.1", "0.7.1", false},
      {"0.7.1.0", "0.7.1", false},   {"1.2.3.4.5", "0.0.1", false},
      {"0.7.1", "", true},           {"0.7.1", "dev", true},
      {"0.7.1", "1.x", false},       {"0.0", "", false},
      {"0.7.0", "0.7.1", false},     {"1.0", "0.999999.999999", true},
      {"0.7.1", "0.7.1-beta", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}
