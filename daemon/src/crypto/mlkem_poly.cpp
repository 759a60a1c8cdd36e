#include "crypto/mlkem_poly.hpp"

#include "crypto/secret.hpp"

namespace tindrell::crypto::mlkem {
namespace {

constexpr std::uint32_t pow_mod(std::uint32_t base, std::uint32_t exp) {
  std::uint32_t r = 1;
  for (; exp; --exp)
    r = r * base % Q;
  return r;
}

constexpr std::uint32_t bit_rev7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b)
    r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

// zeta = 17 is the primitive 256th root of unity mod q.
constexpr std::array<std::uint16_t, 128> make_zetas() {
  std::array<std::uint16_t, 128> z{};
  for (std::uint32_t i = 0; i < 128; ++i)
    z[i] = static_cast<std::uint16_t>(pow_mod(17, bit_rev7(i)));
  return z;
}
constexpr std::array<std::uint16_t, 128> make_gammas() {
  std::array<std::uint16_t, 128> g{};
  for (std::uint32_t i = 0; i < 128; ++i)
    g[i] = static_cast<std::uint16_t>(pow_mod(17, 2 * bit_rev7(i) + 1));
  return g;
}

// Shoup's precomputation floor(zeta * 2^16 / q): multiplying by a known
// constant then needs only 16-bit products, which the compiler vectorises.
constexpr std::array<std::uint16_t, 128> make_shoup(const std::array<std::uint16_t, 128> &z) {
  std::array<std::uint16_t, 128> s{};
  for (std::size_t i = 0; i < 128; ++i)
    s[i] = static_cast<std::uint16_t>((std::uint32_t{z[i]} << 16) / Q);
  return s;
}

constexpr auto ZETAS = make_zetas();
constexpr auto ZETAS_SHOUP = make_shoup(ZETAS);
constexpr std::uint16_t N_INVERSE = 3303; // 128^-1 mod q
constexpr std::uint16_t N_INVERSE_SHOUP = static_cast<std::uint16_t>((std::uint32_t{N_INVERSE} << 16) / Q);
constexpr auto GAMMAS = make_gammas();
static_assert(ZETAS[1] == 1729 && GAMMAS[0] == 17 && GAMMAS[1] == Q - 17 && GAMMAS[2] == 2761);

// x - q when x >= q, for x < 2q.
inline std::uint16_t csub(std::uint32_t x) {
  std::int32_t y = static_cast<std::int32_t>(x) - static_cast<std::int32_t>(Q);
  y += (y >> 31) & static_cast<std::int32_t>(Q);
  return static_cast<std::uint16_t>(y);
}

// csub for x < 2q in 16-bit lanes.
inline std::uint16_t csub16(std::uint16_t x) {
  auto y = static_cast<std::int16_t>(x - Q);
  return static_cast<std::uint16_t>(y + (static_cast<std::int16_t>(y >> 15) & static_cast<std::int16_t>(Q)));
}

// a * c mod q for a < 2^16 and a constant c with its Shoup value. All in
// 16-bit lanes (multiply low and unsigned multiply high), which even the
// baseline x86-64 vector unit has: the estimated quotient is at most one
// short, so the true remainder is below 2q < 2^16 and exact modulo 2^16.
inline std::uint16_t mul_const(std::uint16_t a, std::uint16_t c, std::uint16_t c_shoup) {
  auto estimate = static_cast<std::uint16_t>((std::uint32_t{a} * c_shoup) >> 16);
  auto r = static_cast<std::uint16_t>(static_cast<std::uint16_t>(a * c) - static_cast<std::uint16_t>(estimate * Q));
  return csub16(r);
}

// One layer of butterflies. The layer width is a template argument so that
// the inner loop has a fixed length and no aliasing question, and vectorises.
template <std::size_t LEN> void forward_layer(Poly &f, std::size_t &i) {
  for (std::size_t start = 0; start < N; start += 2 * LEN) {
    const std::uint16_t zeta = ZETAS[i], zeta_shoup = ZETAS_SHOUP[i];
    ++i;
    std::uint16_t *lo = f.data() + start, *hi = lo + LEN;
    for (std::size_t j = 0; j < LEN; ++j) {
      std::uint16_t t = mul_const(hi[j], zeta, zeta_shoup);
      hi[j] = csub16(static_cast<std::uint16_t>(lo[j] + Q - t));
      lo[j] = csub16(static_cast<std::uint16_t>(lo[j] + t));
    }
  }
}

template <std::size_t LEN> void inverse_layer(Poly &f, std::size_t &i) {
  for (std::size_t start = 0; start < N; start += 2 * LEN) {
    const std::uint16_t zeta = ZETAS[i], zeta_shoup = ZETAS_SHOUP[i];
    --i;
    std::uint16_t *lo = f.data() + start, *hi = lo + LEN;
    for (std::size_t j = 0; j < LEN; ++j) {
      std::uint16_t t = lo[j];
      lo[j] = csub16(static_cast<std::uint16_t>(t + hi[j]));
      hi[j] = mul_const(static_cast<std::uint16_t>(hi[j] + Q - t), zeta, zeta_shoup);
    }
  }
}

} // namespace

void ntt(Poly &f) {
  std::size_t i = 1;
  forward_layer<128>(f, i);
  forward_layer<64>(f, i);
  forward_layer<32>(f, i);
  forward_layer<16>(f, i);
  forward_layer<8>(f, i);
  forward_layer<4>(f, i);
  forward_layer<2>(f, i);
}

void inverse_ntt(Poly &f) {
  std::size_t i = 127;
  inverse_layer<2>(f, i);
  inverse_layer<4>(f, i);
  inverse_layer<8>(f, i);
  inverse_layer<16>(f, i);
  inverse_layer<32>(f, i);
  inverse_layer<64>(f, i);
  inverse_layer<128>(f, i);
  for (auto &c : f)
    c = mul_const(c, N_INVERSE, N_INVERSE_SHOUP);
}

void inner_product_ntt(Poly &out, const std::array<const Poly *, K> &f, const PolyVec &g) {
  // Sums stay unreduced across the K products (each term below 2q^2, the sum
  // below 2^27) and are reduced once at the end.
  Wiped<std::array<std::uint32_t, N>> sum;
  auto &acc = sum.value;
  for (std::size_t k = 0; k < K; ++k) {
    const Poly &a = *f[k], &b = g[k];
    for (std::size_t i = 0; i < 128; ++i) {
      std::uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
      acc[2 * i] += a0 * b0 + reduce(a1 * b1) * std::uint32_t{GAMMAS[i]};
      acc[2 * i + 1] += a0 * b1 + a1 * b0;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    out[i] = reduce_wide(acc[i]);
}

void add(Poly &r, const Poly &a) {
  for (std::size_t i = 0; i < N; ++i)
    r[i] = csub(std::uint32_t{r[i]} + a[i]);
}

void sub(Poly &r, const Poly &a) {
  for (std::size_t i = 0; i < N; ++i)
    r[i] = csub(std::uint32_t{r[i]} + Q - a[i]);
}

void compress(Poly &f, unsigned d) {
  for (auto &c : f)
    c = compress(c, d);
}

void decompress(Poly &f, unsigned d) {
  for (auto &c : f)
    c = decompress(c, d);
}

void byte_encode(const Poly &f, unsigned d, std::span<std::uint8_t> out) {
  std::uint64_t acc = 0;
  unsigned bits = 0;
  std::size_t at = 0;
  for (std::uint16_t c : f) {
    acc |= static_cast<std::uint64_t>(c) << bits;
    bits += d;
    while (bits >= 8) {
      out[at++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void byte_decode(std::span<const std::uint8_t> in, unsigned d, Poly &f) {
  std::uint64_t acc = 0;
  unsigned bits = 0;
  std::size_t at = 0;
  const std::uint64_t mask = (1u << d) - 1;
  for (auto &c : f) {
    while (bits < d) {
      acc |= static_cast<std::uint64_t>(in[at++]) << bits;
      bits += 8;
    }
    c = static_cast<std::uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

bool below_q(const Poly &f) {
  for (std::uint16_t c : f)
    if (c >= Q) return false;
  return true;
}

} // namespace tindrell::crypto::mlkem
