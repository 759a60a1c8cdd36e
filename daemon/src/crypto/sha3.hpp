// The four Keccak functions ML-KEM is built on, from OpenSSL 3. Inputs are
// given as pieces so that callers never concatenate secrets into a temporary.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace tindrell::crypto {

using ByteView = std::span<const std::uint8_t>;

// Each returns false only when OpenSSL itself fails.
[[nodiscard]] bool sha3_256(std::initializer_list<ByteView> input, std::span<std::uint8_t, 32> out);
[[nodiscard]] bool sha3_512(std::initializer_list<ByteView> input, std::span<std::uint8_t, 64> out);
// OpenSSL 3.0 squeezes an XOF only once: `out` must be all the output needed.
[[nodiscard]] bool shake128(std::initializer_list<ByteView> input, std::span<std::uint8_t> out);
[[nodiscard]] bool shake256(std::initializer_list<ByteView> input, std::span<std::uint8_t> out);

} // namespace tindrell::crypto
