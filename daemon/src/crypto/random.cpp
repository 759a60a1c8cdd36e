/*
 * Fills buffers from the operating system's random source, through one shared instance.
 */
#include "crypto/random.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace tindrell::crypto {

Result<void> SystemRandom::fill(std::span<std::uint8_t> out) {
  // getentropy hands out at most 256 bytes per call.
  constexpr std::size_t chunk = 256;
  // A 600-byte request takes 256, 256 and 88 bytes; an empty one succeeds without a call.
  for (std::size_t at = 0; at < out.size(); at += chunk) {
    std::size_t n = std::min(chunk, out.size() - at);
    if (getentropy(out.data() + at, n) != 0) return fail("OS Error: " + std::to_string(errno));
  }
  return {};
}

SystemRandom &system_random() {
  static SystemRandom source;
  return source;
}

} // namespace tindrell::crypto
