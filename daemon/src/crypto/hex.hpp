// Hexadecimal form of keys and secrets, as the WireGuard engine's
// configuration protocol and the state file carry them.
#pragma once

#include "crypto/secret_text.hpp"
#include "tindrell/result.hpp"
#include "tindrell/text.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tindrell::crypto {

using tindrell::hex_encode;
// The same as hex_encode, for key material.
SecretText hex_encode_secret(std::span<const std::uint8_t> bytes);

// The 32 bytes written in the first 64 characters of `text`: each pair is one
// byte of digits 0-9, a-f, A-F (no sign, no blank, no "0x"). Shorter text or a
// pair that is not a byte fails with "invalid hex key"; characters after the
// 64th are not looked at.
Result<std::array<std::uint8_t, 32>> hex_decode_key(std::string_view text);

} // namespace tindrell::crypto
