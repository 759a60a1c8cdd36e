/*
 * Implements key generation, encryption and decryption of K-PKE, mostly in the NTT domain, where
 * polynomial products are cheap. Key generation and kpke_expand both yield the expanded public key
 * that encryption reads. Noise is added to every product, and decryption removes it by rounding.
 * The hashing steps can fail, so the callers must check the result of all but decryption.
 */
#include "crypto/mlkem_kpke.hpp"

#include "crypto/mlkem_sample.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha3.hpp"

#include <algorithm>

namespace tindrell::crypto::mlkem {
namespace {

// The nonce is taken by reference so that successive calls continue the count; reusing a value
// with the same seed would repeat a polynomial.
bool sample_vector(std::span<const std::uint8_t, 32> seed, std::uint8_t &nonce, PolyVec &v) {
  for (auto &p : v)
    if (!sample_noise(seed, nonce++, p)) return false;
  return true;
}

} // namespace

bool kpke_keygen(std::span<const std::uint8_t, 32> d, std::span<std::uint8_t, PUBLIC_BYTES> ek,
                 std::span<std::uint8_t, PKE_SECRET_BYTES> dk, ExpandedPublicKey &pk, PolyVec &s_hat) {
  SecretBytes<64> rho_sigma; // (rho, sigma) = G(d || k)
  const std::uint8_t k[1] = {K};
  if (!sha3_512({d, k}, rho_sigma.span())) return false;
  std::span<const std::uint8_t, 32> rho(rho_sigma.data(), 32);
  std::span<const std::uint8_t, 32> sigma(rho_sigma.data() + 32, 32);

  if (!expand_matrix(rho, pk.a)) return false;
  Wiped<PolyVec> e;
  std::uint8_t nonce = 0;
  // s_hat uses nonces 0 to 3 and e uses 4 to 7.
  if (!sample_vector(sigma, nonce, s_hat) || !sample_vector(sigma, nonce, e.value)) return false;
  for (std::size_t i = 0; i < K; ++i) {
    ntt(s_hat[i]);
    ntt(e.value[i]);
  }
  for (std::size_t i = 0; i < K; ++i) {
    // Row i of the matrix here, where kpke_encrypt takes column i; decryption only cancels if one
    // side is transposed.
    inner_product_ntt(pk.t[i], {&pk.a[i][0], &pk.a[i][1], &pk.a[i][2], &pk.a[i][3]}, s_hat);
    add(pk.t[i], e.value[i]);
    byte_encode(pk.t[i], 12, ek.subspan(i * POLY_BYTES, POLY_BYTES));
    byte_encode(s_hat[i], 12, dk.subspan(i * POLY_BYTES, POLY_BYTES));
  }
  std::copy(rho.begin(), rho.end(), ek.begin() + K * POLY_BYTES);
  return true;
}

bool kpke_expand(std::span<const std::uint8_t, PUBLIC_BYTES> ek, ExpandedPublicKey &pk, bool &modulus_ok) {
  modulus_ok = true;
  for (std::size_t i = 0; i < K; ++i) {
    byte_decode(ek.subspan(i * POLY_BYTES, POLY_BYTES), 12, pk.t[i]);
    // Twelve bits can hold up to 4,095, while the arithmetic expects values below 3,329.
    if (!below_q(pk.t[i])) modulus_ok = false;
  }
  if (!modulus_ok) return false;
  return expand_matrix(ek.subspan<K * POLY_BYTES, 32>(), pk.a);
}

bool kpke_encrypt(const ExpandedPublicKey &pk, std::span<const std::uint8_t, 32> m, std::span<const std::uint8_t, 32> r,
                  std::span<std::uint8_t, CIPHERTEXT_BYTES> c) {
  Wiped<PolyVec> y, e1, u;
  Wiped<Poly> e2, v, mu;
  std::uint8_t nonce = 0;
  // Nonces 0 to 3 go to y, 4 to 7 to e1 and 8 to e2.
  if (!sample_vector(r, nonce, y.value) || !sample_vector(r, nonce, e1.value) || !sample_noise(r, nonce, e2.value))
    return false;
  for (auto &p : y.value)
    ntt(p);

  for (std::size_t i = 0; i < K; ++i) {
    inner_product_ntt(u.value[i], {&pk.a[0][i], &pk.a[1][i], &pk.a[2][i], &pk.a[3][i]}, y.value); // Âᵀ ∘ ŷ
    inverse_ntt(u.value[i]);
    add(u.value[i], e1.value[i]);
    compress(u.value[i], DU);
    byte_encode(u.value[i], DU, c.subspan(i * 32 * DU, 32 * DU));
  }

  inner_product_ntt(v.value, {&pk.t[0], &pk.t[1], &pk.t[2], &pk.t[3]}, y.value);
  inverse_ntt(v.value);
  add(v.value, e2.value);
  byte_decode(m, 1, mu.value);
  // A message bit of 1 becomes (3329 + 1) >> 1 = 1665, about half of q, and 0 stays 0.
  decompress(mu.value, 1);
  add(v.value, mu.value);
  compress(v.value, DV);
  byte_encode(v.value, DV, c.subspan(K * 32 * DU, 32 * DV));
  return true;
}

void kpke_decrypt(const PolyVec &s_hat, std::span<const std::uint8_t, CIPHERTEXT_BYTES> c,
                  std::span<std::uint8_t, 32> m) {
  Wiped<PolyVec> u;
  Wiped<Poly> w, su;
  for (std::size_t i = 0; i < K; ++i) {
    byte_decode(c.subspan(i * 32 * DU, 32 * DU), DU, u.value[i]);
    decompress(u.value[i], DU);
    ntt(u.value[i]);
  }
  inner_product_ntt(su.value, {&s_hat[0], &s_hat[1], &s_hat[2], &s_hat[3]}, u.value);
  inverse_ntt(su.value);
  byte_decode(c.subspan(K * 32 * DU, 32 * DV), DV, w.value);
  decompress(w.value, DV);
  sub(w.value, su.value);
  // Rounds the noise away: 1700 gives (3400 + 1664) / 3329 = 1, while 3300 gives 2, masked to 0.
  compress(w.value, 1);
  byte_encode(w.value, 1, m);
}

} // namespace tindrell::crypto::mlkem
