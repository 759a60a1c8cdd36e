#include "crypto/mlkem_poly.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tindrell::crypto::mlkem {
namespace {

// Both estimates are monotone in x and never below the true quotient, so they
// are exact over a range when they are exact at both ends of every block of q
// numbers with the same quotient: that covers the range completely.
TEST(MlKemArithmetic, DivisionByMultiplicationIsExactOverItsRange) {
  for (std::uint32_t first = 0; first < (1u << 25); first += Q) {
    std::uint32_t last = std::min(first + Q - 1, (1u << 25) - 1);
    ASSERT_EQ(div_q(first), first / Q) << first;
    ASSERT_EQ(div_q(last), last / Q) << last;
  }
}

TEST(MlKemArithmetic, WideReductionIsExactForSumsOfProducts) {
  for (std::uint32_t first = 0; first < (1u << 27); first += Q) {
    std::uint32_t last = std::min(first + Q - 1, (1u << 27) - 1);
    ASSERT_EQ(reduce_wide(first), 0u) << first;
    ASSERT_EQ(reduce_wide(last), last % Q) << last;
  }
}

TEST(MlKemArithmetic, CompressAndDecompressRoundAsFips203) {
  for (unsigned d : {1u, 4u, 5u, 10u, 11u}) {
    for (std::uint32_t x = 0; x < Q; ++x) {
      // round(2^d / q * x) mod 2^d, with exact rational rounding half up.
      std::uint32_t expected = ((x << (d + 1)) + Q) / (2 * Q) % (1u << d);
      ASSERT_EQ(compress(static_cast<std::uint16_t>(x), d), expected) << "d=" << d << " x=" << x;
    }
    for (std::uint32_t y = 0; y < (1u << d); ++y) {
      std::uint32_t expected = (y * 2 * Q + (1u << d)) / (1u << (d + 1));
      ASSERT_EQ(decompress(static_cast<std::uint16_t>(y), d), expected) << "d=" << d << " y=" << y;
    }
  }
}

Poly random_poly(std::mt19937 &rng) {
  Poly f;
  for (auto &c : f)
    c = static_cast<std::uint16_t>(rng() % Q);
  return f;
}

// Schoolbook product in Z_q[X]/(X^256 + 1).
Poly negacyclic_product(const Poly &a, const Poly &b) {
  std::array<std::int64_t, N> r{};
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j) {
      std::int64_t p = std::int64_t{a[i]} * b[j];
      if (i + j < N)
        r[i + j] += p;
      else
        r[i + j - N] -= p;
    }
  Poly out;
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<std::uint16_t>(((r[i] % Q) + Q) % Q);
  return out;
}

TEST(MlKemArithmetic, InnerProductOfFullVectorsOfLargestValues) {
  // Every coefficient q - 1: the unreduced sums reach their largest.
  Poly top;
  top.fill(static_cast<std::uint16_t>(Q - 1));
  Poly top_hat = top, product{};
  ntt(top_hat);
  Poly hat_of_top = top_hat;
  for (auto &c : hat_of_top)
    c = static_cast<std::uint16_t>(Q - 1); // largest NTT-domain values too
  inner_product_ntt(product, {&hat_of_top, &hat_of_top, &hat_of_top, &hat_of_top},
                    PolyVec{hat_of_top, hat_of_top, hat_of_top, hat_of_top});
  Poly single{};
  inner_product_ntt(single, {&hat_of_top, &hat_of_top, &hat_of_top, &hat_of_top},
                    PolyVec{hat_of_top, Poly{}, Poly{}, Poly{}});
  for (std::size_t i = 0; i < N; ++i)
    ASSERT_EQ(product[i], (4u * single[i]) % Q) << i;
  inverse_ntt(top_hat);
  EXPECT_EQ(top_hat, top);
}

TEST(MlKemArithmetic, NttMultiplicationMatchesSchoolbookAndInverts) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    Poly a = random_poly(rng), b = random_poly(rng);
    Poly a_hat = a, b_hat = b, product{};
    ntt(a_hat);
    ntt(b_hat);
    const Poly zero{};
    inner_product_ntt(product, {&a_hat, &zero, &zero, &zero}, PolyVec{b_hat, b_hat, b_hat, b_hat});
    inverse_ntt(product);
    EXPECT_EQ(product, negacyclic_product(a, b));
    inverse_ntt(a_hat);
    EXPECT_EQ(a_hat, a);
  }
}

TEST(MlKemArithmetic, ByteEncodingRoundTripsAndFlagsValuesAboveQ) {
  std::mt19937 rng(11);
  for (unsigned d : {1u, 5u, 11u, 12u}) {
    Poly f;
    for (auto &c : f)
      c = static_cast<std::uint16_t>(rng() % (d == 12 ? Q : (1u << d)));
    std::vector<std::uint8_t> bytes(32 * d);
    byte_encode(f, d, bytes);
    Poly back{};
    byte_decode(bytes, d, back);
    EXPECT_EQ(back, f) << "d=" << d;
  }
  std::vector<std::uint8_t> bytes(384, 0);
  bytes[0] = 0x01; // first coefficient 0xd01 = 3329 = q
  bytes[1] = 0x0d;
  Poly f{};
  byte_decode(bytes, 12, f);
  EXPECT_FALSE(below_q(f));
  bytes[0] = 0x00; // 3328
  byte_decode(bytes, 12, f);
  EXPECT_TRUE(below_q(f));
}

} // namespace
} // namespace tindrell::crypto::mlkem
