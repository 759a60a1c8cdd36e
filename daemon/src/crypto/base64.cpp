/*
 * Decodes a key by shifting six bits per digit into an accumulator and taking out a byte whenever
 * eight are there.
 */
#include "crypto/base64.hpp"

namespace tindrell::crypto {
namespace {

int digit_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

} // namespace

Result<std::array<std::uint8_t, 32>> base64_decode_key(std::string_view text) {
  // 32 bytes: ten full groups of three, then two bytes in 43 digits and one "=".
  std::array<std::uint8_t, 32> out{};
  if (text.size() != 44 || text[43] != '=') return fail("invalid base64 key");
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 43; ++i) {
    int v = digit_value(text[i]);
    if (v < 0) return fail("invalid base64 key");
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // The 43 digits carry 258 bits, two more than the key, so bits is 2 and the mask 3. A last digit
  // "E" (4) passes; "B" (1) is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return fail("invalid base64 key");
  return out;
}

} // namespace tindrell::crypto
