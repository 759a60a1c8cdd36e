// The account expiry text from the control plane ("2030-01-01T12:00:00Z")
// turned into Unix seconds. Checked against the calendar rule written out
// with 128-bit arithmetic, and against the C library's timegm for ordinary
// dates.
#include <ctime>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/expiry.hpp"
#include "support/check.hpp"

using namespace tindrell;
using tindrell::fuzz::check;

namespace {

using i128 = __int128;

std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// A signed decimal of modest size; larger magnitudes are left to the
// overflow checks of the code under test, not compared here.
std::optional<std::int64_t> small_number(std::string_view text, bool &huge) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > 1'000'000'000) huge = true;
    if (!huge) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

i128 floor_div(i128 a, i128 b) { return a / b - ((a % b != 0 && a < 0) ? 1 : 0); }

struct Fields {
  std::int64_t year, month, day, hours, minutes, seconds;
};

// None when unreadable; `huge` when some number is too large to compare.
std::optional<Fields> reference_fields(std::string_view text, bool &huge) {
  auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = pieces(text.substr(0, t), '-');
  std::string_view time = text.substr(t + 1);
  while (!time.empty() && time.back() == 'Z')
    time.remove_suffix(1);
  auto clock = pieces(time, ':');
  if (date.size() < 3 || clock.size() < 3) return std::nullopt;
  std::string_view whole = clock[2].substr(0, clock[2].find('.'));
  std::optional<std::int64_t> v[6] = {small_number(date[0], huge),  small_number(date[1], huge),
                                      small_number(date[2], huge),  small_number(clock[0], huge),
                                      small_number(clock[1], huge), small_number(whole, huge)};
  for (auto &x : v)
    if (!x) return std::nullopt;
  return Fields{*v[0], *v[1], *v[2], *v[3], *v[4], *v[5]};
}

i128 reference_seconds(const Fields &f) {
  i128 y = f.month >= 3 ? f.year : f.year - 1;
  i128 m = f.month >= 3 ? f.month - 3 : f.month + 9;
  i128 era = floor_div(y, 400);
  i128 yoe = y - era * 400;
  i128 d = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + floor_div(153 * m + 2, 5) + f.day;
  return d * 86400 + f.hours * 3600 + f.minutes * 60 + f.seconds - 62162121600;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string shown(text);
  const std::int64_t got = daemon::parse_expiry(text);
  check(got >= 0, "an expiry is never negative", shown);

  bool huge = false;
  auto fields = reference_fields(text, huge);
  if (!fields) {
    // Only numbers too long for the reference's reading can differ here.
    if (!huge) check(got == 0, "an unreadable expiry is 0", shown);
    return 0;
  }
  if (huge) return 0;
  i128 expected = reference_seconds(*fields);
  if (expected < 0) expected = 0;
  check(got == static_cast<std::int64_t>(expected), "an expiry follows the calendar rule", shown);

  // Ordinary dates: the C library agrees.
  const Fields &f = *fields;
  if (f.year >= 1970 && f.year <= 9999 && f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= 28 && f.hours >= 0 &&
      f.hours < 24 && f.minutes >= 0 && f.minutes < 60 && f.seconds >= 0 && f.seconds < 60) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(f.year - 1900);
    tm.tm_mon = static_cast<int>(f.month - 1);
    tm.tm_mday = static_cast<int>(f.day);
    tm.tm_hour = static_cast<int>(f.hours);
    tm.tm_min = static_cast<int>(f.minutes);
    tm.tm_sec = static_cast<int>(f.seconds);
    check(got == static_cast<std::int64_t>(::timegm(&tm)), "an ordinary expiry agrees with timegm", shown);
  }
  return 0;
}
