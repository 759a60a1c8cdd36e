/*
 * Trims ASCII blanks and writes bytes as hex. The trimmed results are views into the caller's
 * text, which must outlive them.
 */
#include "tindrell/text.hpp"

namespace tindrell {
namespace {

constexpr std::string_view BLANKS = " \t\n\v\f\r";

} // namespace

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return trim_end(text.substr(first));
}

std::string_view trim_end(std::string_view text) {
  auto last = text.find_last_not_of(BLANKS);
  // A text of nothing but blanks gives an empty view.
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xA5 takes digit 10, then digit 5.
    out += HEX_DIGITS[b >> 4];
    out += HEX_DIGITS[b & 0x0F];
  }
  return out;
}

} // namespace tindrell
