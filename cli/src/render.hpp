// The status record as terminal text: summary line, table, account line,
// byte counts, durations and the locations list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tindrell/messages.hpp"

namespace tindrell::cli {

// The text wrapped in an SGR sequence ("1" bold, "2" dim), or unchanged.
std::string style(bool colour, std::string_view code, std::string_view text);

std::string status_line(const Status &status, bool colour);
std::string account_line(const Account &account);
std::string format_bytes(std::uint64_t count);
std::string format_duration(std::uint64_t seconds);

// The whole table, every line ending with a line break. `now` is the Unix
// time the connection's duration is measured to.
std::string render_status(const Status &status, bool colour, std::uint64_t now);

// The locations command's list (without the note for an empty list).
std::string render_locations(const Status &status, bool colour);

// The status with control characters replaced in every text, for showing on
// a terminal.
Status for_terminal(Status status);

} // namespace tindrell::cli
