#include "crypto/mlkem_sample.hpp"

#include "crypto/secret.hpp"
#include "crypto/sha3.hpp"

#include <algorithm>
#include <vector>

namespace tindrell::crypto::mlkem {
namespace {

// Three SHAKE128 blocks give 336 candidates for 256 coefficients, each kept
// with probability 0.81: enough in about 99 cases of 100. Otherwise the whole
// output is asked for again, twice as long, since it can be squeezed only
// once; the stream is the same, so the result does not depend on this choice.
constexpr std::size_t FIRST_SQUEEZE = 3 * 168;

bool sample_ntt(std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i, Poly &f) {
  const std::uint8_t index[2] = {j, i};
  std::array<std::uint8_t, FIRST_SQUEEZE> first;
  std::vector<std::uint8_t> longer;
  std::span<std::uint8_t> stream = first;
  for (;;) {
    if (!shake128({rho, index}, stream)) return false;
    // Every candidate is written; the count moves on only for the accepted
    // ones, which spares the branch predictor (the data is public either way).
    std::array<std::uint16_t, N + 2> out;
    std::size_t count = 0;
    for (std::size_t at = 0; at + 3 <= stream.size() && count < N; at += 3) {
      auto d1 = static_cast<std::uint16_t>(stream[at] | ((stream[at + 1] & 0x0f) << 8));
      auto d2 = static_cast<std::uint16_t>((stream[at + 1] >> 4) | (stream[at + 2] << 4));
      out[count] = d1;
      count += d1 < Q;
      out[count] = d2;
      count += d2 < Q;
    }
    if (count >= N) {
      std::copy_n(out.begin(), N, f.begin());
      return true;
    }
    longer.resize(stream.size() * 2);
    stream = longer;
  }
}

} // namespace

bool expand_matrix(std::span<const std::uint8_t, 32> rho, Matrix &a) {
  for (std::size_t i = 0; i < K; ++i)
    for (std::size_t j = 0; j < K; ++j)
      if (!sample_ntt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a[i][j])) return false;
  return true;
}

bool sample_noise(std::span<const std::uint8_t, 32> seed, std::uint8_t nonce, Poly &f) {
  SecretBytes<128> bytes; // 64 * eta
  const std::uint8_t n[1] = {nonce};
  if (!shake256({seed, n}, bytes.span())) return false;
  for (std::size_t k = 0; k < 128; ++k) {
    std::uint32_t b = bytes.bytes[k];
    for (std::size_t half = 0; half < 2; ++half, b >>= 4) {
      std::int32_t x = static_cast<std::int32_t>((b & 1) + ((b >> 1) & 1));
      std::int32_t y = static_cast<std::int32_t>(((b >> 2) & 1) + ((b >> 3) & 1));
      std::int32_t c = x - y;
      c += (c >> 31) & static_cast<std::int32_t>(Q);
      f[2 * k + half] = static_cast<std::uint16_t>(c);
    }
  }
  return true;
}

} // namespace tindrell::crypto::mlkem
