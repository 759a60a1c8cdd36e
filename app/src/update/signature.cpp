#include "update/signature.hpp"

#include <algorithm>

#include <sodium.h>

namespace tindrell::app {
namespace {

bool sodium_ready() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

// The field prime 2^255 - 19, little-endian, for the canonical-y test.
constexpr PublicKey FIELD_PRIME = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

bool y_below_prime(const PublicKey &point) {
  for (int i = 31; i >= 0; --i) {
    unsigned char b = i == 31 ? point[31] & 0x7f : point[i];
    if (b != FIELD_PRIME[i]) return b < FIELD_PRIME[i];
  }
  return false;
}

} // namespace

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // No end pointer: anything left unread makes the call fail.
  if (::sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<PublicKey> decode_public_key(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!y_below_prime(key)) return std::nullopt;
  // Adding the neutral point decodes the key without the subgroup and
  // small-order tests of libsodium's stricter point check; those belong to
  // the verification.
  PublicKey identity{};
  identity[0] = 1;
  unsigned char sum[32];
  if (::crypto_core_ed25519_add(sum, key.data(), identity.data()) != 0) return std::nullopt;
  return key;
}

bool verify_manifest_signature(const PublicKey &key, const Signature &signature, std::string_view message) {
  if (!sodium_ready()) return false;
  // libsodium (built without ED25519_COMPAT, as Debian's is) refuses S >= L,
  // R or A of small order and non-canonical A, and compares the encoding of
  // [S]B - [k]A with R; an R that does not decode can never equal it.
  return ::crypto_sign_ed25519_verify_detached(signature.data(),
                                               reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                                               key.data()) == 0;
}

} // namespace tindrell::app
