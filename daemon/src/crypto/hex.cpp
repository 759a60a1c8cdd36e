/*
 * Converts key bytes to hex text and back, holding the converted key in secret containers and
 * giving one error text for any bad input.
 */
#include "crypto/hex.hpp"

#include "crypto/secret.hpp"

namespace tindrell::crypto {
namespace {

// Returns -1 for a character that is not a hex digit, which the decoder detects as a negative
// value.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

SecretText hex_encode_secret(std::span<const std::uint8_t> bytes) {
  SecretText out = SecretText::reserved(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += HEX_DIGITS[b >> 4];
    out += HEX_DIGITS[b & 0x0f];
  }
  return out;
}

Result<std::array<std::uint8_t, 32>> hex_decode_key(std::string_view text) {
  // Wiped on every path, the failing ones included: only the caller's copy
  // outlives this.
  SecretBytes<32> out;
  if (text.size() < 64) return fail("invalid hex key");
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first character is the high half: "4f" gives hi 4 and lo 15, so the byte is 79.
    int hi = digit_value(text[2 * i]), lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex key");
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out.bytes;
}

} // namespace tindrell::crypto
