/*
 * Tests the text forms of 32-byte keys and the key pair generator built on them. Known vectors fix
 * the X25519 public key and both encoders first; the decoders are then tried with one valid text
 * and many near misses. The generator test comes last and uses those functions to check its own
 * output, with a predictable random source for exact values and the default source for a round
 * trip.
 */
#include "crypto/base64.hpp"
#include "crypto/hex.hpp"
#include "crypto/keypair.hpp"
#include "crypto/x25519.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace tindrell::crypto {
namespace {

using test::FakeRandom;
using test::from_hex;

// Copies whatever from_hex yields without a bound, so the text must not exceed 64 digits; a
// shorter one leaves zeros at the end.
Key32 key32(std::string_view hex) {
  auto bytes = from_hex(hex);
  Key32 k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

TEST(X25519, PublicKeysOfTheRfc7748Vectors) {
  struct Case {
    const char *private_key, *public_key;
  };
  for (const Case &c : {
           Case{"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
           Case{"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
       }) {
    // The private keys are passed as published, without clamping. The first starts with 77 and
    // ends with 2a, which X25519 turns into 70 and 6a, so a match shows that the clamping is done
    // inside the function.
    auto pub = x25519_public_key(key32(c.private_key));
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(hex_encode(*pub), c.public_key);
  }
}

TEST(Hex, EncodesLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_encode({}), "");
  std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x7e};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff7e");
}

TEST(Hex, DecodesExactlyTheFirstSixtyFourDigits) {
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  struct Case {
    std::string text;
    bool ok;
  };
  std::string upper = key;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (auto &ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {key, true},
      {upper, true},
      {key + "trailing text is never looked at", true},
      {key.substr(0, 63), false},
      {"", false},
      {"+f" + key.substr(2), false}, // a sign is not a digit
      {" f" + key.substr(2), false},
      {"0x" + key.substr(2), false},
      {key.substr(0, 62) + "g0", false},
      {key.substr(0, 63) + "-", false},
  };
  for (const auto &c : cases) {
    auto decoded = hex_decode_key(c.text);
    // Must be an assertion that ends the test, because the branches below read the value or the
    // error according to c.ok.
    ASSERT_EQ(decoded.ok(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(hex_encode(*decoded), key);
    else
      EXPECT_EQ(decoded.error(), "invalid hex key");
  }
}

TEST(Base64, EncodesTheRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto &[plain, encoded] : cases) {
    std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), encoded);
  }
  // The bits split into 62, 63, 62, 63, the two digits that differ in the URL-safe alphabet and
  // that no vector above produces.
  std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(Base64, DecodesOnlyTheCanonicalFormOfThirtyTwoBytes) {
  Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(0xf0 + i * 13);
  const std::string good = base64_encode(key);
  ASSERT_EQ(good.size(), 44u);
  // 31, 32 and 33 bytes all encode to 44 characters, with two, one and no padding signs. The
  // length of the text alone therefore cannot tell them apart.
  std::vector<std::uint8_t> thirty_one(key.begin(), key.end() - 1);
  std::vector<std::uint8_t> thirty_three(key.begin(), key.end());
  thirty_three.push_back(1);
  std::string last_digit_bits = good;
  // 43 digits carry 258 bits for 256 bits of key, so the last digit, at index 42, has two unused
  // low bits. Accepting them when set would give one key several spellings.
  last_digit_bits[42] = 'B'; // value 1: an unused low bit set

  struct Case {
    const char *name;
    std::string text;
    bool ok;
  };
  // The URL-safe and line break rows also keep the length at 44, so they fail on their characters
  // and not on their size.
  const Case cases[] = {
      {"canonical", good, true},
      {"31 bytes", base64_encode(thirty_one), false},
      {"33 bytes", base64_encode(thirty_three), false},
      {"padding missing", good.substr(0, 43), false},
      {"padding doubled", good + "=", false},
      {"non-zero unused bits", last_digit_bits, false},
      {"url-safe alphabet", std::string(43, '-') + "=", false},
      {"line break", good.substr(0, 20) + "\n" + good.substr(21), false},
      {"empty", "", false},
  };
  for (const auto &c : cases) {
    auto decoded = base64_decode_key(c.text);
    ASSERT_EQ(decoded.ok(), c.ok) << c.name;
    if (c.ok)
      EXPECT_EQ(*decoded, key);
    else
      EXPECT_EQ(decoded.error(), "invalid base64 key") << c.name;
  }
}

TEST(GenerateKeypair, HexPrivateKeyAndBase64PublicKeyFromTheRandomBytes) {
  FakeRandom random(0);
  auto pair = generate_keypair(random);
  ASSERT_TRUE(pair.ok());
  // The private key is the random bytes unchanged: the final 1f would read 5f if it were clamped
  // before encoding.
  EXPECT_EQ(pair->private_key, "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
  Key32 raw{};
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(pair->public_key, base64_encode(*x25519_public_key(raw)));
  EXPECT_EQ(pair->public_key.size(), 44u);

  // A failing random source must end the generation, with its error text passed on as it is.
  FakeRandom broken;
  broken.error = "OS Error: 5";
  auto failed = generate_keypair(broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "OS Error: 5");

  // Without an argument the pair comes from the default source, so two calls must give different
  // keys.
  auto a = generate_keypair(), b = generate_keypair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_TRUE(hex_decode_key(a->private_key).ok());
  EXPECT_TRUE(base64_decode_key(a->public_key).ok());
}

} // namespace
} // namespace tindrell::crypto
