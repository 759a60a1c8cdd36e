/*
 * Builds ML-KEM-1024 on top of K-PKE. Key generation expands a 64-byte seed into one buffer that
 * holds the whole decapsulation key, with the encapsulation key as a slice of it. Encapsulation
 * hashes a message and the key's hash into a shared secret and the encryption randomness.
 * Decapsulation recovers the message, repeats that hash and encryption, and compares ciphertexts
 * to choose between the derived secret and a rejection secret.
 */
#include "crypto/mlkem1024.hpp"

#include "crypto/constant_time.hpp"
#include "crypto/mlkem_kpke.hpp"
#include "crypto/sha3.hpp"

#include <algorithm>

namespace tindrell::crypto {

using namespace mlkem;

static_assert(PUBLIC_BYTES == MLKEM1024_ENCAPSULATION_KEY_BYTES);
static_assert(CIPHERTEXT_BYTES == MLKEM1024_CIPHERTEXT_BYTES);
static_assert(PKE_SECRET_BYTES + PUBLIC_BYTES + 64 == MLKEM1024_DECAPSULATION_KEY_BYTES);

namespace {

// Offsets into dk: ek starts at 1,536, H(ek) at 3,104 and z at 3,136, ending at 3,168.
constexpr std::size_t EK_AT = PKE_SECRET_BYTES;
constexpr std::size_t H_AT = EK_AT + PUBLIC_BYTES;
constexpr std::size_t Z_AT = H_AT + 32;

const char *const KEYGEN_FAILED = "ML-KEM key generation failed";
const char *const DECAPS_FAILED = "decapsulation failed";
const char *const BAD_EK = "invalid encapsulation key";
const char *const ENCAPS_FAILED = "encapsulation failed";

} // namespace

// The decapsulation key dk = dk_pke || ek || H(ek) || z, with ŝ, t̂ and Â kept
// expanded so that decapsulation does not resample the matrix.
struct MlKem1024::State {
  SecretBytes<MLKEM1024_DECAPSULATION_KEY_BYTES> dk;
  ExpandedPublicKey pk;
  Wiped<PolyVec> s_hat;
};

MlKem1024::MlKem1024(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, after State is complete, because unique_ptr needs the full type to delete it.
MlKem1024::MlKem1024(MlKem1024 &&) noexcept = default;
MlKem1024 &MlKem1024::operator=(MlKem1024 &&) noexcept = default;
MlKem1024::~MlKem1024() = default;

Result<MlKem1024> MlKem1024::generate(RandomSource &random) {
  SecretBytes<MLKEM1024_SEED_BYTES> seed;
  if (!random.fill(seed.span())) return fail(KEYGEN_FAILED);
  return from_seed(seed.span());
}

Result<MlKem1024> MlKem1024::from_seed(std::span<const std::uint8_t, MLKEM1024_SEED_BYTES> seed) {
  auto state = std::make_unique<State>();
  auto dk = state->dk.span();
  // A view into dk, so kpke_keygen writes ek straight into its place; the hash below must come
  // after that call.
  auto ek = dk.subspan<EK_AT, PUBLIC_BYTES>();
  if (!kpke_keygen(seed.first<32>(), ek, dk.first<PKE_SECRET_BYTES>(), state->pk, state->s_hat.value))
    return fail(KEYGEN_FAILED);
  if (!sha3_256({ek}, dk.subspan<H_AT, 32>())) return fail(KEYGEN_FAILED);
  std::copy(seed.begin() + 32, seed.end(), dk.begin() + Z_AT);
  return MlKem1024(std::move(state));
}

// The span points into the heap state, so it survives a move of the key object but not the state's
// destruction. A moved-from object has no state and must not be asked.
std::span<const std::uint8_t, MLKEM1024_ENCAPSULATION_KEY_BYTES> MlKem1024::encapsulation_key() const {
  return state_->dk.span().subspan<EK_AT, PUBLIC_BYTES>();
}

std::span<const std::uint8_t, MLKEM1024_DECAPSULATION_KEY_BYTES> MlKem1024::decapsulation_key() const {
  return state_->dk.span();
}

Result<MlKemSharedSecret> MlKem1024::decapsulate(std::span<const std::uint8_t> ciphertext) const {
  if (ciphertext.size() != MLKEM1024_CIPHERTEXT_BYTES) return fail(DECAPS_FAILED);
  std::span<const std::uint8_t, CIPHERTEXT_BYTES> c(ciphertext.data(), CIPHERTEXT_BYTES);
  auto dk = state_->dk.span();

  SecretBytes<32> m;
  kpke_decrypt(state_->s_hat.value, c, m.span());
  SecretBytes<64> kr;       // (K', r') = G(m' || h)
  SecretBytes<32> rejected; // K̄ = J(z || c)
  Wiped<MlKemCiphertext> again;
  // The second half of kr is the encryption randomness, so encrypting m again reproduces c exactly
  // when c was honestly made for this key, barring a rare decryption error.
  if (!sha3_512({m.span(), dk.subspan<H_AT, 32>()}, kr.span()) ||
      !shake256({dk.subspan<Z_AT, 32>(), c}, rejected.span()) ||
      !kpke_encrypt(state_->pk, m.span(), kr.span().subspan<32, 32>(), again.value))
    return fail(DECAPS_FAILED);

  MlKemSharedSecret secret;
  // Both secrets are computed before the comparison, and a mismatch is not reported: mask 0xff
  // takes K', 0x00 takes the rejection secret, without a branch.
  std::uint8_t same = ct_equal_mask(c, again.value);
  ct_select(secret.span(), same, kr.span().first<32>(), rejected.span());
  return secret;
}

// Leaves out ek and H(ek), which are public. The spans point into the key's live state.
std::vector<std::span<std::uint8_t>> mlkem::secret_regions(MlKem1024 &key) {
  auto &state = *key.state_;
  auto dk = state.dk.span();
  return {dk.first(PKE_SECRET_BYTES), dk.subspan(Z_AT, 32),
          std::span(reinterpret_cast<std::uint8_t *>(&state.s_hat.value), sizeof state.s_hat.value)};
}

Result<MlKemEncapsulation> mlkem1024_encapsulate(std::span<const std::uint8_t> encapsulation_key,
                                                 std::span<const std::uint8_t, MLKEM1024_MESSAGE_BYTES> message) {
  if (encapsulation_key.size() != MLKEM1024_ENCAPSULATION_KEY_BYTES) return fail(BAD_EK);
  std::span<const std::uint8_t, PUBLIC_BYTES> ek(encapsulation_key.data(), PUBLIC_BYTES);
  auto pk = std::make_unique<ExpandedPublicKey>();
  bool modulus_ok = true;
  // modulus_ok stays true when only hashing failed, which separates an internal failure from a bad
  // key.
  if (!kpke_expand(ek, *pk, modulus_ok)) return fail(modulus_ok ? ENCAPS_FAILED : BAD_EK);

  std::array<std::uint8_t, 32> h;
  SecretBytes<64> kr; // (K, r) = G(m || H(ek))
  MlKemEncapsulation out;
  if (!sha3_256({ek}, h) || !sha3_512({message, h}, kr.span()) ||
      !kpke_encrypt(*pk, message, kr.span().subspan<32, 32>(), out.ciphertext))
    return fail(ENCAPS_FAILED);
  std::copy_n(kr.data(), 32, out.secret.data());
  return out;
}

Result<MlKemEncapsulation> mlkem1024_encapsulate(std::span<const std::uint8_t> encapsulation_key,
                                                 RandomSource &random) {
  SecretBytes<MLKEM1024_MESSAGE_BYTES> message;
  if (auto filled = random.fill(message.span()); !filled) return std::move(filled).take_error();
  return mlkem1024_encapsulate(encapsulation_key, message.span());
}

} // namespace tindrell::crypto
