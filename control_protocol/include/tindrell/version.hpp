// Dotted version texts ("0.7.1"): validation and numeric comparison part by part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tindrell {

// 2 to 4 parts, each of 1 to 6 ASCII digits.
bool is_valid_version(std::string_view text);

// One entry per dot-separated part; a part that is not a decimal number
// (optionally with a leading "+") or overflows becomes 0. Never fails.
std::vector<std::uint64_t> parse_version(std::string_view text);

// Resized to n entries, zeros appended.
std::vector<std::uint64_t> pad_version(std::vector<std::uint64_t> parts, std::size_t n);

// True when candidate is valid and numerically newer than current; current is
// not validated.
bool is_newer_version(std::string_view candidate, std::string_view current);

} // namespace tindrell
