// The two samplers of ML-KEM: uniform polynomials in the NTT domain from the
// public seed, and centred binomial noise (eta = 2) from a secret seed.
#pragma once

#include "crypto/mlkem_poly.hpp"

#include <cstdint>
#include <span>

namespace tindrell::crypto::mlkem {

// Â = SampleNTT(rho || j || i) for every entry [i][j]. Rejection sampling sees
// only the public seed, so it may branch.
[[nodiscard]] bool expand_matrix(std::span<const std::uint8_t, 32> rho, Matrix &a);

// SamplePolyCBD_2(PRF_2(seed, nonce)).
[[nodiscard]] bool sample_noise(std::span<const std::uint8_t, 32> seed, std::uint8_t nonce, Poly &f);

} // namespace tindrell::crypto::mlkem
