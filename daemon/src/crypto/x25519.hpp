// X25519 (RFC 7748) base-point multiplication, as WireGuard derives its public
// keys from private keys.
#pragma once

#include "tindrell/result.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace tindrell::crypto {

using Key32 = std::array<std::uint8_t, 32>;

// The private key is clamped as RFC 7748 says. Fails only when OpenSSL does:
// "X25519 failed".
Result<Key32> x25519_public_key(std::span<const std::uint8_t, 32> private_key);

} // namespace tindrell::crypto
