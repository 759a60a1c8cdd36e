// The post-quantum upgrade of a tunnel's key: over the bootstrap tunnel, a
// fresh WireGuard public key and an ML-KEM-1024 encapsulation key go to the
// relay's key-exchange service, and its ciphertext comes back. The relay then
// accepts the fresh key with the encapsulated secret as preshared key.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "crypto/random.hpp"
#include "crypto/secret_text.hpp"
#include "tindrell/result.hpp"

namespace tindrell::daemon {

inline constexpr std::size_t PQ_REQUEST_BYTES = 1605; // magic, version, key, encapsulation key
inline constexpr std::size_t PQ_ANSWER_BYTES = 1573;  // magic, version, ciphertext
inline constexpr std::uint8_t PQ_MAGIC[4] = {'K', 'S', 'P', 'Q'};
inline constexpr std::uint8_t PQ_VERSION = 1;

struct PqDestination {
  std::string ipv4;
  std::uint16_t port = 0;
  bool operator==(const PqDestination &) const = default;
};

// The relay's key-exchange service, reached only through the bootstrap
// tunnel, which routes just this address.
inline const PqDestination PQ_RELAY_SERVICE{"10.64.0.1", 1337};

struct PqExchangeOptions {
  PqDestination destination = PQ_RELAY_SERVICE;
  std::chrono::milliseconds connect_timeout{8'000};
  std::chrono::milliseconds io_timeout{5'000};  // each send and receive
  std::chrono::milliseconds time_limit{15'000}; // the whole exchange
  std::function<bool()> stop;                   // ends the exchange once true
};

struct PqKeys {
  crypto::SecretText private_key;   // the fresh WireGuard key, 64 lower-case hex digits
  crypto::SecretText preshared_key; // the shared secret, 64 lower-case hex digits
  bool operator==(const PqKeys &) const = default;
};

// One exchange on one short-lived connection; changes no daemon state. It
// runs under the state lock, so a relay that dribbles its answer is cut off
// at `time_limit`, and `stop` (a disconnect's flag, a newer wish) ends it
// within a tenth of a second ("Cancelled."). The raw private key and the shared secret are wiped
// on every path.
Result<PqKeys> pq_exchange(const PqExchangeOptions &options, crypto::RandomSource &random);

} // namespace tindrell::daemon
