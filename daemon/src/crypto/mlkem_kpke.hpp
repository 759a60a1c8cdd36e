// K-PKE, the public-key encryption scheme under ML-KEM-1024 (k = 4, eta1 =
// eta2 = 2, du = 11, dv = 5).
#pragma once

#include "crypto/mlkem_poly.hpp"

#include <cstdint>
#include <span>

namespace tindrell::crypto::mlkem {

inline constexpr std::size_t POLY_BYTES = 384;
inline constexpr std::size_t PKE_SECRET_BYTES = K * POLY_BYTES;       // 1,536
inline constexpr std::size_t PUBLIC_BYTES = K * POLY_BYTES + 32;      // 1,568
inline constexpr std::size_t CIPHERTEXT_BYTES = K * 32 * 11 + 32 * 5; // 1,568
inline constexpr unsigned DU = 11;
inline constexpr unsigned DV = 5;

// The encryption key in the form encryption works on.
struct ExpandedPublicKey {
  Matrix a;  // Â, in the NTT domain
  PolyVec t; // t̂
};

// K-PKE.KeyGen from the 32-byte seed d: writes ek (1,568 bytes) and the
// encoded ŝ (1,536 bytes), and keeps both in expanded form for later use.
[[nodiscard]] bool kpke_keygen(std::span<const std::uint8_t, 32> d, std::span<std::uint8_t, PUBLIC_BYTES> ek,
                               std::span<std::uint8_t, PKE_SECRET_BYTES> dk, ExpandedPublicKey &pk, PolyVec &s_hat);

// Decodes ek and regenerates Â. False when a coefficient of t̂ is not below q
// (the modulus check) or hashing fails; `modulus_ok` tells which.
[[nodiscard]] bool kpke_expand(std::span<const std::uint8_t, PUBLIC_BYTES> ek, ExpandedPublicKey &pk, bool &modulus_ok);

[[nodiscard]] bool kpke_encrypt(const ExpandedPublicKey &pk, std::span<const std::uint8_t, 32> m,
                                std::span<const std::uint8_t, 32> r, std::span<std::uint8_t, CIPHERTEXT_BYTES> c);

void kpke_decrypt(const PolyVec &s_hat, std::span<const std::uint8_t, CIPHERTEXT_BYTES> c,
                  std::span<std::uint8_t, 32> m);

} // namespace tindrell::crypto::mlkem
