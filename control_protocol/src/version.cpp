/*
 * Validates dotted version numbers and compares them part by part as integers. is_newer_version
 * demands a well-formed candidate but reads the current version leniently, with unreadable parts
 * counting as zero.
 */
#include "tindrell/version.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace tindrell {
namespace {

// Empty parts are kept: "1..2" gives three parts and an empty text gives one, which is how
// is_valid_version notices stray dots.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits with an optional leading '+'. Written by hand because
// strtoull skips blanks and quietly wraps negative numbers.
std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : part) {
    if (!is_digit(c)) return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 still fits
    // and gives the maximum, while digit 6 is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

} // namespace

bool is_valid_version(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.size() < 2 || parts.size() > 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
    return !part.empty() && part.size() <= 6 && std::all_of(part.begin(), part.end(), is_digit);
  });
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (auto part : split_dots(text))
    out.push_back(parse_part(part).value_or(0));
  return out;
}

// Also cuts the list when n is smaller than its size, so is_newer_version passes the longer of the
// two lengths.
std::vector<std::uint64_t> pad_version(std::vector<std::uint64_t> parts, std::size_t n) {
  parts.resize(n, 0);
  return parts;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  if (!is_valid_version(candidate)) return false;
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  std::size_t n = std::max(a.size(), b.size());
  a = pad_version(std::move(a), n);
  b = pad_version(std::move(b), n);
  // The first difference decides: 1.10 is newer than 1.9 because 10 > 9. After padding, 1.2 equals
  // 1.2.0 and is not newer.
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return false;
}

} // namespace tindrell
