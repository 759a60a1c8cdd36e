// Comparison and selection whose running time does not depend on the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tindrell::crypto {

// Hides a value from the optimiser so that it cannot turn masks into branches.
inline std::uint32_t value_barrier(std::uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// 0xff when a and b (of equal size) hold the same bytes, else 0x00.
inline std::uint8_t ct_equal_mask(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  diff = value_barrier(diff);
  return static_cast<std::uint8_t>(((diff - 1) >> 8) & 0xff);
}

// out = mask ? a : b, with mask 0xff or 0x00.
inline void ct_select(std::span<std::uint8_t> out, std::uint8_t mask, std::span<const std::uint8_t> a,
                      std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(b[i] ^ (mask & (a[i] ^ b[i])));
}

} // namespace tindrell::crypto
