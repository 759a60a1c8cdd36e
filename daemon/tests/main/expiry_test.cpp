/*
 * Feeds expiry texts to parse_expiry and compares the Unix seconds that come back, where 0 stands
 * both for the epoch and for a text that cannot be read. A second test goes close to the 64-bit
 * limit, and the last one calls next_number directly on a split text, where a bad piece and the
 * end of the pieces are told apart.
 */
#include <gtest/gtest.h>

#include "main/expiry.hpp"

using namespace tindrell::daemon;

namespace {

TEST(ParseExpiry, Table) {
  // Times before the epoch are held at 0, so one second before it gives 0 and not -1. Fractions
  // are dropped: 12:00:00.5 gives the same 1,893,499,200 as 12:00:00, which is 21,915 days of
  // 86,400 seconds plus 43,200.
  const std::vector<std::pair<const char *, std::int64_t>> cases = {
      {"1970-01-02T00:00:00Z", 86'400},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01Z", 1},
      {"1969-12-31T23:59:59Z", 0},
      {"2030-01-01T12:00:00Z", 1'893'499'200},
      {"2030-01-01T12:00:00.5Z", 1'893'499'200},
      {"2030-01-01T12:00:00", 1'893'499'200},
      {"2030-01-01T12:00:00ZZ", 1'893'499'200},
      {"2000-02-29T00:00:00Z", 951'782'400},
      {"2000-03-01T00:00:00Z", 951'868'800},
      {"2100-03-01T00:00:00Z", 4'107'542'400},
      // No range checks: month 13 is January of the next year, day 32 the
      // first of the next month.
      {"2029-13-01T12:00:00Z", 1'893'499'200},
      {"2029-12-32T12:00:00Z", 1'893'499'200},
      {"2030-01-01T12:00:00-08", 0},
      {"+2030-01-01T12:00:00Z", 1'893'499'200},
      {"2030-01-01-extra-pieces T12:00:00Z", 1'893'499'200},
      {"2030-01-01-07T12:00:00:99Z", 1'893'499'200},
      // Unreadable texts.
      {"2030-01-01T12:00:00+02:00", 0},
      {"2030-01-01 12:00:00Z", 0},
      {"", 0},
      {"T", 0},
      {"2030-01T12:00:00Z", 0},
      {"2030-01-01T12:00Z", 0},
      {"2030-01-01T12Z", 0},
      {"2030-01-01T1a:00:00Z", 0},
      {"-2030-01-01T12:00:00Z", 0},
      {"2030- 1-01T12:00:00Z", 0},
      {"2030-01-01T12:00:.5Z", 0},
      // Numbers beyond 64 bits, or whose result would be, give 0 without
      // undefined behaviour.
      {"99999999999999999999-01-01T00:00:00Z", 0},
      {"9223372036854775807-01-01T00:00:00Z", 0},
      {"-9223372036854775808-01-01T00:00:00Z", 0},
      {"2030-9223372036854775807-01T00:00:00Z", 0},
      {"2030--9223372036854775808-01T00:00:00Z", 0},
      {"2030-01-9223372036854775807T00:00:00Z", 0},
      {"2030-01-01T9223372036854775807:00:00Z", 0},
      {"2030-01-01T00:9223372036854775807:00Z", 0},
      {"2030-01-01T00:00:9223372036854775807Z", 0},
      {"2030-01-01T00:00:-9223372036854775808Z", 0},
      {"292277026596-12-04T15:30:07Z", 0},
  };
  for (const auto &[text, expected] : cases)
    EXPECT_EQ(parse_expiry(text), expected) << text;
}

TEST(ParseExpiry, FarYearsCountWhileEveryStepFits) {
  EXPECT_EQ(parse_expiry("9999-12-31T23:59:59Z"), 253'402'300'799);
  // This lies about 839 billion seconds, some 26,600 years, below the largest 64-bit value, so the
  // zeros for huge years in the table do not come from a lower cap on the year.
  EXPECT_EQ(parse_expiry("292277000000-01-01T00:00:00Z"), 9'223'371'197'536'780'800);
}

TEST(NextNumber, ThreeOutcomes) {
  // Each call takes one piece off the front, so the order of the checks below is the order of the
  // text. The empty piece between the two colons counts as a piece.
  Pieces pieces = split("12:-3:+4:x::99999999999999999999", ':');
  EXPECT_EQ(next_number(pieces), NextNumber(std::int64_t{12}));
  EXPECT_EQ(next_number(pieces), NextNumber(std::int64_t{-3}));
  EXPECT_EQ(next_number(pieces), NextNumber(std::int64_t{4}));
  EXPECT_EQ(next_number(pieces), NextNumber(NotANumber{}));
  EXPECT_EQ(next_number(pieces), NextNumber(NotANumber{}));
  EXPECT_EQ(next_number(pieces), NextNumber(NotANumber{}));
  // Six pieces are used up by now; the seventh call reports their end, not a bad number.
  EXPECT_EQ(next_number(pieces), NextNumber(NoPiece{}));
}

} // namespace
