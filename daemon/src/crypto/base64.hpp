// Standard base64 (RFC 4648 alphabet, "=" padding), the form WireGuard keys
// take in the control plane's records.
#pragma once

#include "tindrell/base64.hpp"
#include "tindrell/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tindrell::crypto {

// The project's one encoder, for bytes.
inline std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return tindrell::base64_encode(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

// Exactly the 44-character canonical encoding of 32 bytes: padding required,
// no blanks or line breaks, and the unused low bits of the last digit zero,
// so that every key has one spelling. Anything else: "invalid base64 key".
Result<std::array<std::uint8_t, 32>> base64_decode_key(std::string_view text);

} // namespace tindrell::crypto
