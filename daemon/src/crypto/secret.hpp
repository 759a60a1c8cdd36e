// Memory that held key material is overwritten before it is given back, so a
// later allocation, a core file or swap never shows it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tindrell::crypto {

// Cannot be optimised away, unlike a plain memset before free.
void secure_zero(void *data, std::size_t size);

// A fixed-size byte array that wipes itself when it goes out of scope.
template <std::size_t N> struct SecretBytes {
  std::array<std::uint8_t, N> bytes{};

  SecretBytes() = default;
  SecretBytes(const SecretBytes &) = default;
  SecretBytes &operator=(const SecretBytes &) = default;
  ~SecretBytes() { secure_zero(bytes.data(), bytes.size()); }

  std::uint8_t *data() { return bytes.data(); }
  const std::uint8_t *data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes; }
  std::span<const std::uint8_t, N> span() const { return bytes; }
};

// Any trivially copyable working value (polynomials, vectors) wiped on release.
template <class T> struct Wiped {
  T value{};
  Wiped() = default;
  Wiped(const Wiped &) = delete;
  Wiped &operator=(const Wiped &) = delete;
  ~Wiped() { secure_zero(&value, sizeof value); }
};

} // namespace tindrell::crypto
