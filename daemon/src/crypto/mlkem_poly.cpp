#include "crypto/mlkem_poly.hpp"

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

constexpr auto ZETAS = make_zetas();
constexpr auto GAMMAS = make_gammas();
static_assert(ZETAS[1] == 1729 && GAMMAS[0] == 17 && GAMMAS[1] == Q - 17 && GAMMAS[2] == 2761);

// x - q when x >= q, for x < 2q.
inline std::uint16_t csub(std::uint32_t x) {
  std::int32_t y = static_cast<std::int32_t>(x) - static_cast<std::int32_t>(Q);
  y += (y >> 31) & static_cast<std::int32_t>(Q);
  return static_cast<std::uint16_t>(y);
}

} // namespace

void ntt(Poly &f) {
  std::size_t i = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < N; start += 2 * len) {
      std::uint32_t zeta = ZETAS[i++];
      for (std::size_t j = start; j < start + len; ++j) {
        std::uint16_t t = reduce(zeta * f[j + len]);
        f[j + len] = csub(f[j] + Q - t);
        f[j] = csub(f[j] + t);
      }
    }
  }
}

void inverse_ntt(Poly &f) {
  std::size_t i = 127;
  for (std::size_t len = 2; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < N; start += 2 * len) {
      std::uint32_t zeta = ZETAS[i--];
      for (std::size_t j = start; j < start + len; ++j) {
        std::uint16_t t = f[j];
        f[j] = csub(t + f[j + len]);
        f[j + len] = reduce(zeta * (f[j + len] + Q - t));
      }
    }
  }
  for (auto &c : f)
    c = reduce(c * 3303u); // 3303 = 128^-1 mod q
}

void multiply_add_ntt(Poly &acc, const Poly &f, const Poly &g) {
  for (std::size_t i = 0; i < 128; ++i) {
    std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    std::uint32_t c0 = reduce(a0 * b0 + reduce(a1 * b1) * std::uint32_t{GAMMAS[i]});
    std::uint32_t c1 = reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = csub(acc[2 * i] + c0);
    acc[2 * i + 1] = csub(acc[2 * i + 1] + c1);
  }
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
