#include "core/text.hpp"

#include <array>
#include <cstdint>

namespace tindrell::app {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when none. An
// invalid sequence is replaced by one U+FFFD for its longest valid prefix, as
// the usual lossy decoders do.
std::size_t valid_prefix(std::string_view s, std::size_t &consumed) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return consumed = 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) break;
    unsigned char b = byte(i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (i == need + 1) return consumed = i;
  consumed = i;
  return 0;
}

std::uint32_t decode_at(std::string_view s, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
  case 1: return b(0);
  case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(std::uint32_t c) {
  static constexpr std::array<std::uint32_t, 25> SPACES = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (std::uint32_t s : SPACES) {
    if (s == c) return true;
  }
  return false;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
  // Leading: walk forward code point by code point.
  while (!text.empty()) {
    std::size_t consumed = 0;
    std::size_t len = valid_prefix(text, consumed);
    if (!len || !is_white_space(decode_at(text, len))) break;
    text.remove_prefix(len);
  }
  // Trailing: find the start of the last code point.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4)
      --start;
    std::string_view last = text.substr(start);
    std::size_t consumed = 0;
    std::size_t len = valid_prefix(last, consumed);
    if (len != last.size() || !is_white_space(decode_at(last, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

} // namespace tindrell::app
