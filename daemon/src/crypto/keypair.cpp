/*
 * Derives an X25519 key pair from 32 random bytes and returns it as text.
 */
#include "crypto/keypair.hpp"

#include "crypto/base64.hpp"
#include "crypto/hex.hpp"
#include "crypto/secret.hpp"
#include "crypto/x25519.hpp"

namespace tindrell::crypto {

Result<KeyPair> generate_keypair(RandomSource &random) {
  SecretBytes<32> raw;
  // A failed fill returns here, so no key is derived from a partly filled buffer.
  if (auto filled = random.fill(raw.span()); !filled) return std::move(filled).take_error();
  auto public_key = x25519_public_key(raw.span());
  if (!public_key) return std::move(public_key).take_error();
  return KeyPair{hex_encode(raw.span()), base64_encode(*public_key)};
}

Result<KeyPair> generate_keypair() { return generate_keypair(system_random()); }

} // namespace tindrell::crypto
