/*
 * Checks ML-KEM-1024 key generation, encapsulation and decapsulation against committed vectors,
 * the byte layout of the keys and the library's own SHAKE256. Most keys come from a fixed 64-byte
 * seed through key_from_seed, so results repeat from run to run; one test draws on the system
 * random source and can only compare the two sides with each other. Keys and ciphertexts from the
 * vectors are compared as SHA3-256 digests, secrets as full hex. The last tests feed wrong sizes,
 * out-of-range coefficients and a failing random source, and pin the error texts.
 */
#include "crypto/hex.hpp"
#include "crypto/mlkem1024.hpp"
#include "crypto/sha3.hpp"
#include "test_support.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

namespace tindrell::crypto {
namespace {

using test::FakeRandom;
using test::from_hex;

// EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not compile
// in a function that returns one.
std::string sha3_hex(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest{};
  EXPECT_TRUE(sha3_256({data}, digest));
  return hex_encode(digest);
}

// The seed must hold at least 64 bytes: the fixed-size span takes pointer and count as given and
// does not look at the vector's own size.
MlKem1024 key_from_seed(const std::vector<std::uint8_t> &seed) {
  auto key = MlKem1024::from_seed(std::span<const std::uint8_t, 64>(seed.data(), 64));
  EXPECT_TRUE(key.ok());
  return std::move(key).value();
}

TEST(MlKem1024, MatchesTheIndependentImplementationOnCommittedVectors) {
  // Twelve cases, so that one (the last: entry [1][2] of its matrix) needs
  // more than the first three SHAKE128 blocks and takes the longer squeeze.
  auto vectors = test::load_mlkem_vectors();
  // Without this count an empty list would let the loop pass with nothing compared.
  ASSERT_EQ(vectors.size(), 12u);
  for (const auto &v : vectors) {
    SCOPED_TRACE(v.seed);
    MlKem1024 key = key_from_seed(from_hex(v.seed));
    EXPECT_EQ(sha3_hex(key.encapsulation_key()), v.ek_sha3_256);
    EXPECT_EQ(sha3_hex(key.decapsulation_key()), v.dk_sha3_256);

    auto message = from_hex(v.message);
    // With the 32-byte message passed in, encapsulation is deterministic, which is what lets the
    // ciphertext be compared with a stored digest.
    auto enc = mlkem1024_encapsulate(key.encapsulation_key(), std::span<const std::uint8_t, 32>(message.data(), 32));
    ASSERT_TRUE(enc.ok()) << enc.error();
    EXPECT_EQ(sha3_hex(enc->ciphertext), v.ct_sha3_256);
    EXPECT_EQ(hex_encode(enc->secret.span()), v.ss);

    auto secret = key.decapsulate(enc->ciphertext);
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(hex_encode(secret->span()), v.ss);

    // One flipped bit: implicit rejection, the same secret the other side derives.
    MlKemCiphertext tampered = enc->ciphertext;
    // Bits count from the lowest bit of byte 0: flip_bit 13 gives byte 1 and mask 1 << 5 = 0x20.
    // It must stay below 1568 * 8 = 12544.
    tampered[v.flip_bit / 8] ^= static_cast<std::uint8_t>(1u << (v.flip_bit % 8));
    auto rejected = key.decapsulate(tampered);
    // Decapsulation still succeeds on a changed ciphertext; only the secret tells the two cases
    // apart.
    ASSERT_TRUE(rejected.ok());
    EXPECT_EQ(hex_encode(rejected->span()), v.rejected_ss);
  }
}

TEST(MlKem1024, SizesAndLayoutOfTheDecapsulationKey) {
  std::vector<std::uint8_t> seed(64);
  // Bytes 0 to 63 all differ, so swapping the two halves of the seed would show in the checks
  // below.
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<std::uint8_t>(i);
  MlKem1024 key = key_from_seed(seed);
  auto dk = key.decapsulation_key();
  auto ek = key.encapsulation_key();
  // 3168 = 1536 + 1568 + 32 + 32. The 1536 is four polynomials of 256 coefficients at 12 bits
  // each.
  ASSERT_EQ(dk.size(), 3168u);
  ASSERT_EQ(ek.size(), 1568u);
  // dk = dk_pke || ek || H(ek) || z
  EXPECT_TRUE(std::equal(ek.begin(), ek.end(), dk.begin() + 1536));
  EXPECT_EQ(hex_encode(dk.subspan(3104, 32)), sha3_hex(ek));
  // z is the second half of the seed and fills the last 32 bytes, from 3104 + 32 = 3136.
  EXPECT_TRUE(std::equal(seed.begin() + 32, seed.end(), dk.begin() + 3136));
}

TEST(MlKem1024, GenerateUsesSixtyFourRandomBytesAsTheSeed) {
  // Counting from 0, the source hands out 0, 1, ... 63, the same bytes as the seed built below.
  FakeRandom random(0);
  auto generated = MlKem1024::generate(random);
  ASSERT_TRUE(generated.ok());
  std::vector<std::uint8_t> seed(64);
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<std::uint8_t>(i);
  MlKem1024 expected = key_from_seed(seed);
  EXPECT_EQ(hex_encode(generated->decapsulation_key()), hex_encode(expected.decapsulation_key()));

  FakeRandom broken;
  broken.error = "OS Error: 5";
  auto failed = MlKem1024::generate(broken);
  ASSERT_FALSE(failed.ok());
  // Key generation reports its own text here, whereas encapsulation passes the source's text on
  // unchanged.
  EXPECT_EQ(failed.error(), "ML-KEM key generation failed");
}

TEST(MlKem1024, FreshKeysAgreeWithEncapsulationAndSurviveAMove) {
  auto generated = MlKem1024::generate(system_random());
  ASSERT_TRUE(generated.ok());
  MlKem1024 key = std::move(generated).value();
  // Moved twice before use, so the key must carry all its material along to decapsulate below.
  MlKem1024 moved = std::move(key);
  auto enc = mlkem1024_encapsulate(moved.encapsulation_key(), system_random());
  ASSERT_TRUE(enc.ok()) << enc.error();
  auto secret = moved.decapsulate(enc->ciphertext);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(hex_encode(secret->span()), hex_encode(enc->secret.span()));

  auto other = MlKem1024::generate(system_random());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(hex_encode(other->encapsulation_key()), hex_encode(moved.encapsulation_key()));
}

TEST(MlKem1024, ForeignCiphertextGivesTheRejectionSecretJOfZAndC) {
  std::vector<std::uint8_t> seed(64, 0x42);
  MlKem1024 key = key_from_seed(seed);
  MlKemCiphertext foreign{};
  for (std::size_t i = 0; i < foreign.size(); ++i)
    foreign[i] = static_cast<std::uint8_t>(i * 7);
  auto secret = key.decapsulate(foreign);
  ASSERT_TRUE(secret.ok());
  std::array<std::uint8_t, 32> expected{};
  // The expected secret is hashed here from z, the seed's second half, followed by the whole
  // ciphertext; the order of the two parts matters.
  ASSERT_TRUE(shake256({std::span<const std::uint8_t>(seed).subspan(32), foreign}, expected));
  EXPECT_EQ(hex_encode(secret->span()), hex_encode(expected));
}

TEST(MlKem1024, RefusesInputsOfTheWrongSizeOrOutOfRange) {
  std::vector<std::uint8_t> seed(64, 1);
  MlKem1024 key = key_from_seed(seed);
  std::vector<std::uint8_t> ek(key.encapsulation_key().begin(), key.encapsulation_key().end());
  std::array<std::uint8_t, 32> message{};

  struct Case {
    const char *name;
    std::vector<std::uint8_t> ek;
  };
  std::vector<Case> cases = {{"short", std::vector<std::uint8_t>(ek.begin(), ek.end() - 1)},
                             {"long", ek},
                             {"coefficient equal to q", ek},
                             {"coefficient 4095 in the last polynomial", ek}};
  cases[1].ek.push_back(0);
  cases[2].ek[0] = 0x01; // first coefficient 0xd01 = 3329
  // Two coefficients share three bytes: the first is byte 0 plus the low four bits of byte 1 as
  // its top bits. The high four bits belong to the second coefficient and are kept.
  cases[2].ek[1] = static_cast<std::uint8_t>((cases[2].ek[1] & 0xf0) | 0x0d);
  // Bytes 1534 and 1535 end the packed coefficients: 0xff << 4 | 0xf = 4095. A range check that
  // stopped early would miss it.
  cases[3].ek[1535] = 0xff; // top 12 bits of the last coefficient
  cases[3].ek[1534] |= 0xf0;
  for (const auto &c : cases) {
    auto enc = mlkem1024_encapsulate(c.ek, message);
    ASSERT_FALSE(enc.ok()) << c.name;
    EXPECT_EQ(enc.error(), "invalid encapsulation key") << c.name;
  }

  // Empty, one byte short and one byte over the 1568 that decapsulation takes.
  for (std::size_t size : {0u, 1567u, 1569u}) {
    std::vector<std::uint8_t> ct(size, 0);
    auto secret = key.decapsulate(ct);
    ASSERT_FALSE(secret.ok()) << size;
    EXPECT_EQ(secret.error(), "decapsulation failed");
  }
}

TEST(MlKem1024, EncapsulationPassesOnTheRandomSourceFailure) {
  std::vector<std::uint8_t> seed(64, 3);
  MlKem1024 key = key_from_seed(seed);
  FakeRandom broken;
  broken.error = "OS Error: 38";
  auto enc = mlkem1024_encapsulate(key.encapsulation_key(), broken);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error(), "OS Error: 38");
}

} // namespace
} // namespace tindrell::crypto
