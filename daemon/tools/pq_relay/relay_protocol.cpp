/*
 * Reads the client's fixed-layout request and lays out the answer, with no I/O of its own.
 */
#include "relay_protocol.hpp"

#include <algorithm>

namespace tindrell::pq_relay {

Result<PqRequest> parse_request(std::span<const std::uint8_t> bytes) {
  // Must come first, since the reads below use fixed offsets. Bytes beyond REQUEST_BYTES are
  // ignored.
  if (bytes.size() < REQUEST_BYTES) return fail("request too short");
  if (!std::equal(std::begin(MAGIC), std::end(MAGIC), bytes.begin())) return fail("bad magic");
  if (bytes[4] != VERSION) return fail("bad version");
  PqRequest request{};
  std::copy_n(bytes.begin() + 5, 32, request.wireguard_public_key.begin());
  // The key starts at 37, after 4 magic bytes, 1 version byte and the 32-byte WireGuard key.
  std::copy_n(bytes.begin() + 37, request.encapsulation_key.size(), request.encapsulation_key.begin());
  return request;
}

std::vector<std::uint8_t> build_answer(std::span<const std::uint8_t, crypto::MLKEM1024_CIPHERTEXT_BYTES> ciphertext,
                                       std::uint8_t first_magic_byte, std::uint8_t version) {
  std::vector<std::uint8_t> answer(std::begin(MAGIC), std::end(MAGIC));
  answer[0] = first_magic_byte;
  answer.push_back(version);
  answer.insert(answer.end(), ciphertext.begin(), ciphertext.end());
  return answer;
}

} // namespace tindrell::pq_relay
