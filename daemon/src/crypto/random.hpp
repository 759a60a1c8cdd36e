// The system's random source behind a seam, so that its failure can be tested.
#pragma once

#include "tindrell/result.hpp"

#include <cstdint>
#include <span>

namespace tindrell::crypto {

class RandomSource {
public:
  virtual ~RandomSource() = default;
  // Fills all of `out` or fails with the source's error text.
  virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

// getentropy(2); a failure reads "OS Error: " and the system error number.
class SystemRandom final : public RandomSource {
public:
  Result<void> fill(std::span<std::uint8_t> out) override;
};

SystemRandom &system_random();

} // namespace tindrell::crypto
