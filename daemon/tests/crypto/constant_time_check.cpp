// Run under valgrind's memcheck: the key's secrets and the encapsulated
// message are marked undefined, so any branch or memory address that depends
// on them is reported, and the test fails. It covers encapsulation (secret m)
// and decapsulation of an honest and of a tampered ciphertext (secret ŝ, z),
// the implicit-rejection choice included.
#include "crypto/mlkem1024.hpp"

#include <valgrind/memcheck.h>

#include <cstdio>

using namespace tindrell::crypto;

int main() {
  std::array<std::uint8_t, MLKEM1024_SEED_BYTES> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<std::uint8_t>(i * 31 + 7);
  auto key = MlKem1024::from_seed(seed);
  if (!key) return 2;
  for (auto region : mlkem::secret_regions(*key))
    VALGRIND_MAKE_MEM_UNDEFINED(region.data(), region.size());

  SecretBytes<MLKEM1024_MESSAGE_BYTES> message;
  message.bytes.fill(0x5a);
  VALGRIND_MAKE_MEM_UNDEFINED(message.data(), message.size());
  auto enc = mlkem1024_encapsulate(key->encapsulation_key(), message.span());
  if (!enc) return 2;
  // The ciphertext goes on the wire: it is public by definition.
  VALGRIND_MAKE_MEM_DEFINED(enc->ciphertext.data(), enc->ciphertext.size());

  auto honest = key->decapsulate(enc->ciphertext);
  MlKemCiphertext tampered = enc->ciphertext;
  tampered[100] ^= 0x04;
  auto rejected = key->decapsulate(tampered);
  if (!honest || !rejected) return 2;

  // Only now are results looked at: they must agree as they should.
  VALGRIND_MAKE_MEM_DEFINED(honest->data(), honest->size());
  VALGRIND_MAKE_MEM_DEFINED(rejected->data(), rejected->size());
  VALGRIND_MAKE_MEM_DEFINED(enc->secret.data(), enc->secret.size());
  bool ok = honest->bytes == enc->secret.bytes && rejected->bytes != enc->secret.bytes;
  std::puts(ok ? "constant-time check done" : "secrets disagree");
  return ok ? 0 : 1;
}
