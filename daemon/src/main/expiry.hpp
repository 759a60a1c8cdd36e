// The account's expiry as the control plane writes it (an RFC 3339 UTC time
// such as "2030-01-01T12:00:00Z") turned into Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace tindrell::daemon {

// Unix seconds, never negative: 0 for a time at or before 1970 and for a
// text that cannot be read. No range checks: month 13 or day 40 count on
// like any other; a numeric offset instead of "Z" makes the text unreadable.
std::int64_t parse_expiry(std::string_view text);

// The pieces of a split text, taken one at a time from the front.
struct Pieces {
  std::vector<std::string_view> items;
  std::size_t next = 0;
};
Pieces split(std::string_view text, char separator);

struct NoPiece {
  bool operator==(const NoPiece &) const = default;
};
struct NotANumber {
  bool operator==(const NotANumber &) const = default;
};
using NextNumber = std::variant<NoPiece, NotANumber, std::int64_t>;

// The next piece read as a signed 64-bit decimal integer with an optional
// leading sign.
NextNumber next_number(Pieces &pieces);

} // namespace tindrell::daemon
