// Small text helpers every program needs for what other programs print and
// for bytes shown as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tindrell {

// Without leading and trailing ASCII white space (space, tab, LF, VT, FF, CR).
std::string_view trim(std::string_view text);
// Without trailing ASCII white space.
std::string_view trim_end(std::string_view text);

inline constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// Lower case, two digits per byte, most significant first, no separators;
// empty for no bytes.
std::string hex_encode(std::span<const std::uint8_t> bytes);

} // namespace tindrell
