#include "crypto/x25519.hpp"

#include <memory>
#include <openssl/evp.h>

namespace tindrell::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};

} // namespace

Result<Key32> x25519_public_key(std::span<const std::uint8_t, 32> private_key) {
  // OpenSSL wipes its copy of the private key when the object is freed.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Key32 public_key{};
  std::size_t len = public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len) != 1 || len != public_key.size())
    return fail("X25519 failed");
  return public_key;
}

} // namespace tindrell::crypto
