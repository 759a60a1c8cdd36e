// Small text conversions the updater shares: lossy UTF-8, blank trimming, hex.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tindrell::app::updater {

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// Removes blanks and line ends (space, tab, LF, VT, FF, CR) at both ends.
std::string_view trim_blanks(std::string_view text);

// Two lower-case hexadecimal digits per byte, most significant first.
std::string hex_lower(std::span<const unsigned char> bytes);

} // namespace tindrell::app::updater
