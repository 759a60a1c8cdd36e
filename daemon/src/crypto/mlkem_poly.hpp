// Polynomial arithmetic of ML-KEM over Z_q[X]/(X^256 + 1), q = 3329.
// Coefficients are kept fully reduced in [0, q). Every operation that may see
// secret coefficients runs without branches or table look-ups on their values;
// divisions by q are multiplications, since a hardware divide takes time that
// depends on its operands.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tindrell::crypto::mlkem {

inline constexpr std::uint32_t Q = 3329;
inline constexpr std::size_t N = 256;
inline constexpr std::size_t K = 4;

using Poly = std::array<std::uint16_t, N>;
using PolyVec = std::array<Poly, K>;
using Matrix = std::array<PolyVec, K>; // [row][column]

// floor(x / q) for x < 2^25, without a divide instruction.
constexpr std::uint32_t div_q(std::uint32_t x) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(x) * 20642679u) >> 36);
}
// x mod q for x < 2^25.
constexpr std::uint16_t reduce(std::uint32_t x) { return static_cast<std::uint16_t>(x - div_q(x) * Q); }

// x mod q for x < 2^27 (unreduced sums of products), by one 64-bit Barrett
// step whose quotient is exact over that range.
constexpr std::uint16_t reduce_wide(std::uint32_t x) {
  constexpr std::uint64_t m = ((std::uint64_t{1} << 48) + Q - 1) / Q;
  auto quotient = static_cast<std::uint32_t>((x * m) >> 48);
  return static_cast<std::uint16_t>(x - quotient * Q);
}

// Compress_d and Decompress_d of one coefficient (d < 12).
constexpr std::uint16_t compress(std::uint16_t x, unsigned d) {
  return static_cast<std::uint16_t>(div_q((static_cast<std::uint32_t>(x) << d) + Q / 2) & ((1u << d) - 1));
}
constexpr std::uint16_t decompress(std::uint16_t y, unsigned d) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(y) * Q + (1u << (d - 1))) >> d);
}

void ntt(Poly &f);
void inverse_ntt(Poly &f);
// out = f[0] * g[0] + ... + f[K-1] * g[K-1], all in the NTT domain. The
// left operands are pointers so that a matrix column serves as well as a row.
void inner_product_ntt(Poly &out, const std::array<const Poly *, K> &f, const PolyVec &g);
void add(Poly &r, const Poly &a);
void sub(Poly &r, const Poly &a);
void compress(Poly &f, unsigned d);
void decompress(Poly &f, unsigned d);

// ByteEncode_d / ByteDecode_d: 32 * d bytes per polynomial. Decoding with
// d = 12 keeps the raw 12-bit values; `below_q` tells whether all are < q.
void byte_encode(const Poly &f, unsigned d, std::span<std::uint8_t> out);
void byte_decode(std::span<const std::uint8_t> in, unsigned d, Poly &f);
bool below_q(const Poly &f);

} // namespace tindrell::crypto::mlkem
