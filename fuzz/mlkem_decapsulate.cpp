// Decapsulation of the relay's ciphertext, the one post-quantum input the
// service takes from outside. The input is taken as a ciphertext as it is;
// its first 34 bytes also pick an encapsulation message and one bit to flip.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/mlkem1024.hpp"
#include "support/check.hpp"

using namespace tindrell;
using tindrell::fuzz::check;

namespace {

const crypto::MlKem1024 &key_pair() {
  static const crypto::MlKem1024 key = [] {
    std::array<std::uint8_t, crypto::MLKEM1024_SEED_BYTES> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
      seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto k = crypto::MlKem1024::from_seed(seed);
    check(k.ok(), "a key pair comes from a fixed seed");
    return std::move(k).value();
  }();
  return key;
}

bool same(const crypto::MlKemSharedSecret &a, const crypto::MlKemSharedSecret &b) { return a.bytes == b.bytes; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const crypto::MlKem1024 &key = key_pair();
  std::span<const std::uint8_t> input(data, size);

  auto secret = key.decapsulate(input);
  if (size != crypto::MLKEM1024_CIPHERTEXT_BYTES) {
    check(!secret && secret.error() == "decapsulation failed", "a ciphertext of the wrong size is refused");
  } else {
    check(secret.ok(), "every ciphertext of the right size decapsulates");
    auto again = key.decapsulate(input);
    check(again && same(*again, *secret), "decapsulation is deterministic");
  }

  if (size < crypto::MLKEM1024_MESSAGE_BYTES + 2) return 0;
  std::array<std::uint8_t, crypto::MLKEM1024_MESSAGE_BYTES> message{};
  std::copy_n(data, message.size(), message.begin());
  auto sent = crypto::mlkem1024_encapsulate(key.encapsulation_key(), message);
  check(sent.ok(), "our own encapsulation key takes an encapsulation");
  auto got = key.decapsulate(sent->ciphertext);
  check(got && same(*got, sent->secret), "both sides agree on the secret");

  // One flipped bit gives the implicit-rejection secret, not the real one.
  crypto::MlKemCiphertext damaged = sent->ciphertext;
  std::size_t bit = (std::size_t{data[32]} << 8 | data[33]) % (damaged.size() * 8);
  damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  auto rejected = key.decapsulate(damaged);
  check(rejected && !same(*rejected, sent->secret), "a damaged ciphertext never yields the real secret");
  return 0;
}
