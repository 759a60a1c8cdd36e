#include <gtest/gtest.h>

#include <sodium.h>

#include "test_support.hpp"
#include "update/signature.hpp"

using namespace tindrell::app;
using namespace tindrell::app::test;

namespace {

std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> out(hex.size() / 2);
  std::size_t len = 0;
  sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr);
  out.resize(len);
  return out;
}

template <class A> A to_array(const std::vector<unsigned char> &bytes) {
  A a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return a;
}

std::string as_text(const std::vector<unsigned char> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// RFC 8032, section 7.1, test 1: the empty message.
const PublicKey RFC_KEY =
    to_array<PublicKey>(from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
const Signature RFC_SIG = to_array<Signature>(
    from_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
             "595bbe24655141438e7a100b"));

// The group order L, little-endian.
const std::array<unsigned char, 32> ORDER = to_array<std::array<unsigned char, 32>>(
    from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"));

} // namespace

TEST(Signature, Rfc8032VectorOne) {
  EXPECT_TRUE(verify_manifest_signature(RFC_KEY, RFC_SIG, ""));
  EXPECT_FALSE(verify_manifest_signature(RFC_KEY, RFC_SIG, "x"));
  Signature flipped = RFC_SIG;
  flipped[0] ^= 1;
  EXPECT_FALSE(verify_manifest_signature(RFC_KEY, flipped, ""));
}

TEST(Signature, KeyPairMadeHere) {
  TestKey key;
  auto pk = decode_public_key(key.public_base64());
  ASSERT_TRUE(pk);
  std::string text = "tindrell-update-v1\nartifact=macos-app\nversion=0.8\nsha256=00\nsize=1\n";
  auto sig = decode_base64(key.sign_base64(text));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify_manifest_signature(*pk, to_array<Signature>(*sig), text));
  text[text.size() - 2] = '2';
  EXPECT_FALSE(verify_manifest_signature(*pk, to_array<Signature>(*sig), text));
}

// [S + L]B equals [S]B, so the equation still holds: only the canonical
// check stands between a lax verifier and a second valid signature.
TEST(Signature, SPlusOrderRefused) {
  Signature sig = RFC_SIG;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + ORDER[i] + carry;
    sig[32 + i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_manifest_signature(RFC_KEY, sig, ""));
}

// With R = A = the neutral point and S = 0, [S]B - [k]A is the neutral point
// whose encoding is R, for every message: the small-order rule refuses it.
TEST(Signature, NeutralPointWithZeroScalarRefused) {
  PublicKey identity{};
  identity[0] = 1;
  Signature sig{};
  sig[0] = 1;
  EXPECT_FALSE(verify_manifest_signature(identity, sig, "any manifest"));
  EXPECT_FALSE(verify_manifest_signature(identity, sig, ""));
}

TEST(Signature, SmallOrderRWithRealKeyRefused) {
  Signature sig = RFC_SIG;
  std::fill(sig.begin(), sig.begin() + 32, 0);
  sig[0] = 1;
  EXPECT_FALSE(verify_manifest_signature(RFC_KEY, sig, ""));
}

TEST(Base64, StrictStandardForm) {
  EXPECT_EQ(decode_base64("aGk="), (std::vector<unsigned char>{'h', 'i'}));
  EXPECT_EQ(decode_base64(""), std::vector<unsigned char>{});
  for (std::string_view bad : {"aGk", "aGk==", "aG k=", "aGk=\n", "aGl=", "a-k=", "aGk=aGk=", "_w=="})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

TEST(PublicKey, MustDecodeToACurvePoint) {
  EXPECT_TRUE(decode_public_key(base64(as_text(std::vector<unsigned char>(RFC_KEY.begin(), RFC_KEY.end())))));
  // 31 bytes.
  EXPECT_FALSE(decode_public_key(base64(std::string(31, 'a'))));
  // y = 2 has no x on the curve.
  std::string two(32, '\0');
  two[0] = 2;
  EXPECT_FALSE(decode_public_key(base64(two)));
  // y = 2^255 - 1 is not below the field prime (the default build key).
  EXPECT_FALSE(decode_public_key("//////////////////////////////////////////8="));
  // The neutral point decodes; the verification refuses it.
  std::string one(32, '\0');
  one[0] = 1;
  EXPECT_TRUE(decode_public_key(base64(one)));
}
