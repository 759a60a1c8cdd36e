// The relay's half of the post-quantum exchange: the 1,605-byte request
// ("KSPQ", version 1, WireGuard public key, ML-KEM-1024 encapsulation key) and
// the 1,573-byte answer ("KSPQ", version 1, ciphertext).
#pragma once

#include "crypto/mlkem1024.hpp"
#include "tindrell/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tindrell::pq_relay {

inline constexpr std::size_t REQUEST_BYTES = 1605;
inline constexpr std::size_t ANSWER_BYTES = 1573;
inline constexpr std::uint8_t MAGIC[4] = {'K', 'S', 'P', 'Q'};
inline constexpr std::uint8_t VERSION = 1;

struct PqRequest {
  std::array<std::uint8_t, 32> wireguard_public_key;
  std::array<std::uint8_t, crypto::MLKEM1024_ENCAPSULATION_KEY_BYTES> encapsulation_key;
};

// "request too short", "bad magic" or "bad version".
Result<PqRequest> parse_request(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> build_answer(std::span<const std::uint8_t, crypto::MLKEM1024_CIPHERTEXT_BYTES> ciphertext,
                                       std::uint8_t first_magic_byte = MAGIC[0], std::uint8_t version = VERSION);

} // namespace tindrell::pq_relay
