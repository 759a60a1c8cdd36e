#include "update/text.hpp"

#include <cstdint>

#include "update/constants.hpp"

namespace tindrell::app {

std::string bundle_file_name() { return std::string(BRAND) + ".app"; }

std::string archive_version_file() { return bundle_file_name() + "/Contents/Resources/VERSION"; }

} // namespace tindrell::app

namespace tindrell::app::updater {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    auto b0 = static_cast<std::uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Consume the longest valid prefix; a broken sequence is replaced once.
    std::size_t k = 1;
    while (k < len && i + k < n) {
      auto b = static_cast<std::uint8_t>(bytes[i + k]);
      std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += REPLACEMENT;
    }
    i += k;
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\n\v\f\r";
  auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(BLANKS);
  return text.substr(first, last - first + 1);
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0x0F];
  }
  return out;
}

} // namespace tindrell::app::updater
