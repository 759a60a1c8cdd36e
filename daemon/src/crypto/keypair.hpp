// A new WireGuard key pair for the device.
#pragma once

#include "crypto/random.hpp"
#include "tindrell/result.hpp"

#include <string>

namespace tindrell::crypto {

struct KeyPair {
  std::string private_key; // 64 lower-case hex characters
  std::string public_key;  // standard base64 with padding, 44 characters
  bool operator==(const KeyPair &) const = default;
};

// 32 bytes from the random source (its error text on failure), X25519 public
// key; the raw private bytes are wiped before they are released.
Result<KeyPair> generate_keypair(RandomSource &random);
Result<KeyPair> generate_keypair();

} // namespace tindrell::crypto
