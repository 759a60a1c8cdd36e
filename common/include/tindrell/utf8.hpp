// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <string>
#include <string_view>

namespace tindrell {

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 as is; each maximal invalid sequence becomes one U+FFFD: how
// the bytes other programs print become the texts we pass on.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void append_utf8(std::string &out, char32_t code_point);

} // namespace tindrell
