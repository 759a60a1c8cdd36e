// Text helpers for terminal output. Every input is valid UTF-8: arguments are
// checked at start-up and answers of the service are checked by the client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tindrell/text.hpp"

namespace tindrell::cli {

// Number of characters (code points), which is what columns are padded by.
std::size_t char_count(std::string_view text);

// `text` followed by blanks up to `width` characters; never cut.
std::string pad_right(std::string_view text, std::size_t width);

// Simple lower-casing: ASCII, Latin, Greek, Cyrillic and Armenian capitals
// become small letters; other characters are kept.
std::string lower_case(std::string_view text);

using tindrell::trim;
using tindrell::trim_end;

// Between double quotes, with backslash escapes for quotes, backslashes and
// control characters: how a user's own text is quoted in an error message.
std::string quoted(std::string_view text);

// Control characters (C0, DEL, C1) replaced by U+FFFD, so that text from the
// service or the control plane cannot steer the terminal. Line feeds and tabs
// are kept when `keep_line_breaks` is set (multi-line messages).
std::string terminal_safe(std::string_view text, bool keep_line_breaks = false);

} // namespace tindrell::cli
