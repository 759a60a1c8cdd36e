// ML-KEM-1024 (FIPS 203): the key pair the service generates for each
// post-quantum exchange, and encapsulation, which only the relay side (tests
// and test tools here) performs.
#pragma once

#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "tindrell/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tindrell::crypto {

inline constexpr std::size_t MLKEM1024_ENCAPSULATION_KEY_BYTES = 1568;
inline constexpr std::size_t MLKEM1024_DECAPSULATION_KEY_BYTES = 3168;
inline constexpr std::size_t MLKEM1024_CIPHERTEXT_BYTES = 1568;
inline constexpr std::size_t MLKEM1024_SHARED_SECRET_BYTES = 32;
inline constexpr std::size_t MLKEM1024_SEED_BYTES = 64; // d || z
inline constexpr std::size_t MLKEM1024_MESSAGE_BYTES = 32;

using MlKemSharedSecret = SecretBytes<MLKEM1024_SHARED_SECRET_BYTES>;
using MlKemCiphertext = std::array<std::uint8_t, MLKEM1024_CIPHERTEXT_BYTES>;

class MlKem1024;

namespace mlkem {
// Where a key pair keeps its secrets (ŝ, its encoding and z): for the check
// that no branch or address depends on them, which marks them under valgrind.
std::vector<std::span<std::uint8_t>> secret_regions(MlKem1024 &key);
} // namespace mlkem

class MlKem1024 {
public:
  // Fresh key pair from 64 random bytes; any failure reads
  // "ML-KEM key generation failed".
  static Result<MlKem1024> generate(RandomSource &random);
  // Deterministic key pair from a given seed (d, z), for tests and vectors.
  static Result<MlKem1024> from_seed(std::span<const std::uint8_t, MLKEM1024_SEED_BYTES> seed);

  MlKem1024(MlKem1024 &&) noexcept;
  MlKem1024 &operator=(MlKem1024 &&) noexcept;
  ~MlKem1024();

  // The raw 1,568-byte encapsulation key sent to the relay.
  std::span<const std::uint8_t, MLKEM1024_ENCAPSULATION_KEY_BYTES> encapsulation_key() const;
  // The 3,168-byte decapsulation key; only for checking against other
  // implementations, it never leaves the process.
  std::span<const std::uint8_t, MLKEM1024_DECAPSULATION_KEY_BYTES> decapsulation_key() const;

  // A ciphertext of the right size always decapsulates: one that was not made
  // for this key gives the implicit-rejection secret, which nobody else
  // shares. Fails ("decapsulation failed") on a wrong size or an internal
  // failure.
  Result<MlKemSharedSecret> decapsulate(std::span<const std::uint8_t> ciphertext) const;

private:
  friend std::vector<std::span<std::uint8_t>> mlkem::secret_regions(MlKem1024 &key);
  struct State;
  explicit MlKem1024(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct MlKemEncapsulation {
  MlKemCiphertext ciphertext;
  MlKemSharedSecret secret;
};

// Fails with "invalid encapsulation key" on a wrong size or a coefficient not
// below q, else with the random source's text or "encapsulation failed".
Result<MlKemEncapsulation> mlkem1024_encapsulate(std::span<const std::uint8_t> encapsulation_key, RandomSource &random);
// Deterministic form with a given 32-byte message m.
Result<MlKemEncapsulation> mlkem1024_encapsulate(std::span<const std::uint8_t> encapsulation_key,
                                                 std::span<const std::uint8_t, MLKEM1024_MESSAGE_BYTES> message);

} // namespace tindrell::crypto
