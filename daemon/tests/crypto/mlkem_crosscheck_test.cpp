// Live agreement with the independent implementation (tools/node), on fresh
// random cases each run. scripts/install-deps installs it; CI must run these.
#include "child_process.hpp"
#include "crypto/hex.hpp"
#include "crypto/mlkem1024.hpp"
#include "test_support.hpp"
#include "tindrell/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sys/stat.h>

namespace tindrell::crypto {
namespace {

using test::from_hex;

// Finds node and the reference package before each test, and offers one call that runs the
// reference script and returns its answers as text.
class NobleCrossCheck : public ::testing::Test {
protected:
  void SetUp() override {
    auto found = test::find_on_path("node");
    std::string modules = test::source_path("tools/node/node_modules/@noble/post-quantum");
    struct stat st {};
    std::string missing;
    if (!found)
      missing = "node is not on PATH";
    else if (stat(modules.c_str(), &st) != 0)
      missing = "tools/node is not installed (run scripts/install-deps)";
    if (!missing.empty()) {
      // The mere presence of CI in the environment turns a skip into a failure. Both macros return
      // from SetUp, and GoogleTest then does not run the test body.
      if (std::getenv("CI")) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    node_ = *found;
  }

  // One run of the reference script; its JSON object as key to hex text.
  std::map<std::string, std::string> reference(std::vector<std::string> args) {
    // The full path found in SetUp goes first, because run_program does no PATH search.
    args.insert(args.begin(), {node_, test::source_path("tools/node/mlkem-ref.mjs")});
    auto run = test::run_program(args);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failure the map may be empty, so callers check its size
    // or an entry's length.
    EXPECT_TRUE(run && run->exit_status == 0) << "reference script failed";
    std::map<std::string, std::string> out;
    if (!run) return out;
    auto doc = json::parse(run->out);
    EXPECT_TRUE(doc.ok()) << run->out;
    if (!doc || !doc->root.object()) return out;
    for (const auto &m : *doc->root.object())
      if (m.value.string()) out[m.key] = *m.value.string();
    return out;
  }

  std::string node_;
};

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  EXPECT_TRUE(system_random().fill(out).ok());
  return out;
}

TEST_F(NobleCrossCheck, FreshSeedGivesTheSameKeysCiphertextAndSecrets) {
  auto seed = random_bytes(64), message = random_bytes(32), bit_bytes = random_bytes(2);
  // Two random bytes pick one of the 12544 bits of the 1568-byte ciphertext. Bytes 10 and 31 in
  // hex give 12560, which wraps to bit 16: byte 2, lowest bit. The script gets the same number, so
  // both sides damage the same bit.
  unsigned bit = (bit_bytes[0] | bit_bytes[1] << 8) % (1568 * 8);
  auto ref = reference({"vector", hex_encode(seed), hex_encode(message), std::to_string(bit)});
  ASSERT_EQ(ref.size(), 5u);

  auto key = MlKem1024::from_seed(std::span<const std::uint8_t, 64>(seed.data(), 64));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(hex_encode(key->encapsulation_key()), ref["ek"]);
  EXPECT_EQ(hex_encode(key->decapsulation_key()), ref["dk"]);
  auto enc = mlkem1024_encapsulate(key->encapsulation_key(), std::span<const std::uint8_t, 32>(message.data(), 32));
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(hex_encode(enc->ciphertext), ref["ct"]);
  EXPECT_EQ(hex_encode(enc->secret.span()), ref["ss"]);

  MlKemCiphertext tampered = enc->ciphertext;
  tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  // Decapsulating a damaged ciphertext succeeds and yields a different secret instead of an error;
  // both sides must derive the same one.
  auto rejected = key->decapsulate(tampered);
  ASSERT_TRUE(rejected.ok());
  EXPECT_EQ(hex_encode(rejected->span()), ref["rejected"]);
  EXPECT_NE(ref["rejected"], ref["ss"]);
}

TEST_F(NobleCrossCheck, TheyEncapsulateToOurFreshKey) {
  auto key = MlKem1024::generate(system_random());
  ASSERT_TRUE(key.ok());
  auto ref = reference({"encapsulate", hex_encode(key->encapsulation_key())});
  // Hex takes two digits per byte. The check also stops the test when the entry is missing, as the
  // map then yields an empty string.
  ASSERT_EQ(ref["ct"].size(), 2 * MLKEM1024_CIPHERTEXT_BYTES);
  auto secret = key->decapsulate(from_hex(ref["ct"]));
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(hex_encode(secret->span()), ref["ss"]);
}

TEST_F(NobleCrossCheck, WeEncapsulateToTheirFreshKey) {
  auto keys = reference({"keygen"});
  ASSERT_EQ(keys["ek"].size(), 2 * MLKEM1024_ENCAPSULATION_KEY_BYTES);
  auto enc = mlkem1024_encapsulate(from_hex(keys["ek"]), system_random());
  ASSERT_TRUE(enc.ok()) << enc.error();
  // The reference gets its own decapsulation key back, since each call is a separate process that
  // keeps nothing from the last.
  auto ref = reference({"decapsulate", keys["dk"], hex_encode(enc->ciphertext)});
  EXPECT_EQ(ref["ss"], hex_encode(enc->secret.span()));
}

} // namespace
} // namespace tindrell::crypto
