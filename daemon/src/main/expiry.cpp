/*
 * Turns the expiry text into Unix seconds by splitting it at "T", "-" and ":", reading each piece
 * as a checked integer and counting days in years that begin in March. Every overflow or
 * unreadable piece ends in 0, the same result as a time at or before 1970.
 */
#include "main/expiry.hpp"

namespace tindrell::daemon {

namespace {

// 0000-03-01 counted from March, to 1970-01-01, in seconds.
constexpr std::int64_t EPOCH_OFFSET = 62'162'121'600;

// The whole text must be digits after one optional sign, so "", "+" and "1 " give none.
std::optional<std::int64_t> to_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Accumulated on the negative side, which reaches one further.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  // The lowest value has no positive counterpart: "-9223372036854775808" is returned above, the
  // same digits without the sign are refused here.
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

std::optional<std::int64_t> number(Pieces &pieces) {
  NextNumber n = next_number(pieces);
  if (const auto *value = std::get_if<std::int64_t>(&n)) return *value;
  return std::nullopt;
}

// Division rounding toward negative infinity; the divisors here are positive.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division rounds toward zero: -1 / 400 is 0 with remainder -1, so 1 is taken off to reach
  // -1.
  std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// a * b + c with every step checked.
bool mul_add(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t &out) {
  std::int64_t product;
  return !__builtin_mul_overflow(a, b, &product) && !__builtin_add_overflow(product, c, &out);
}

// Days from 0000-03-01 in the proleptic Gregorian calendar, in eras of 400
// years; none when the numbers do not fit.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // With March as month 0, the leap day falls at the end of the year. January 2030 becomes month
  // 10 of 2029.
  std::int64_t y = year, m = 0;
  if (month >= 3) {
    m = month - 3;
  } else {
    if (__builtin_add_overflow(month, 9, &m) || __builtin_sub_overflow(year, 1, &y)) return std::nullopt;
  }
  std::int64_t era = floor_div(y, 400);
  std::int64_t era_start = 0;
  if (__builtin_mul_overflow(era, 400, &era_start)) return std::nullopt;
  std::int64_t yoe = y - era_start; // 0 to 399
  std::int64_t month_days = 0;
  // (153 * m + 2) / 5 is the number of days before month m: for January, m = 10, 1532 / 5 gives
  // the 306 days from March to December.
  if (!mul_add(m, 153, 2, month_days)) return std::nullopt;
  month_days = floor_div(month_days, 5);
  std::int64_t d = 0;
  if (!mul_add(era, 146'097, yoe * 365 + yoe / 4 - yoe / 100, d)) return std::nullopt;
  // The day is added as written, from 1 and not 0. 1970-01-01 therefore gives 719469, and
  // EPOCH_OFFSET is that number times 86400; the two must change together.
  if (__builtin_add_overflow(d, month_days, &d) || __builtin_add_overflow(d, day, &d)) return std::nullopt;
  return d;
}

} // namespace

Pieces split(std::string_view text, char separator) {
  Pieces pieces;
  for (;;) {
    std::size_t at = text.find(separator);
    // An empty text still gives one empty piece, and a separator at the end gives an empty last
    // one.
    pieces.items.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

NextNumber next_number(Pieces &pieces) {
  if (pieces.next >= pieces.items.size()) return NoPiece{};
  // The piece is used up even when it is not a number.
  std::optional<std::int64_t> value = to_i64(pieces.items[pieces.next++]);
  if (!value) return NotANumber{};
  return *value;
}

std::int64_t parse_expiry(std::string_view text) {
  std::size_t t = text.find('T');
  if (t == std::string_view::npos) return 0;
  std::string_view date = text.substr(0, t);
  std::string_view time = text.substr(t + 1);

  // A leading "-" makes the first piece empty, so a negative year is unreadable. Pieces after the
  // third are ignored.
  Pieces date_pieces = split(date, '-');
  auto year = number(date_pieces);
  auto month = number(date_pieces);
  auto day = number(date_pieces);
  if (!year || !month || !day) return 0;

  while (time.ends_with('Z'))
    time.remove_suffix(1);
  Pieces time_pieces = split(time, ':');
  auto hours = number(time_pieces);
  auto minutes = number(time_pieces);
  if (!hours || !minutes || time_pieces.next >= time_pieces.items.size()) return 0;
  std::string_view whole_seconds = time_pieces.items[time_pieces.next];
  // The fraction is cut off, not rounded: "59.9" counts as 59. With an offset, as in "00+02:00",
  // the piece is "00+02", which is not a number.
  Pieces seconds_piece{{whole_seconds.substr(0, whole_seconds.find('.'))}, 0};
  auto seconds = number(seconds_piece);
  if (!seconds) return 0;

  auto days = days_from_civil(*year, *month, *day);
  std::int64_t total = 0;
  if (!days || !mul_add(*days, 86'400, 0, total)) return 0;
  std::int64_t part = 0;
  if (!mul_add(*hours, 3'600, 0, part) || __builtin_add_overflow(total, part, &total)) return 0;
  if (!mul_add(*minutes, 60, 0, part) || __builtin_add_overflow(total, part, &total)) return 0;
  // "2030-01-01T12:00:00Z" is day 741384, which with 43200 seconds for the hours comes to
  // 1893499200 after the offset.
  if (__builtin_add_overflow(total, *seconds, &total) || __builtin_sub_overflow(total, EPOCH_OFFSET, &total)) {
    return 0;
  }
  return total > 0 ? total : 0;
}

} // namespace tindrell::daemon
