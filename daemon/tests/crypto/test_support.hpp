// Helpers shared by the crypto tests: hex literals, the fixture file, and a
// deterministic random source that can also be told to fail.
#pragma once

#include "crypto/random.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tindrell::crypto::test {

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string source_path(std::string_view relative);
std::string read_file(const std::string &path);

// Counts up from a start byte; fails with `error` when it is set.
class FakeRandom final : public RandomSource {
public:
  explicit FakeRandom(std::uint8_t start = 0) : next_(start) {}
  std::optional<std::string> error;
  Result<void> fill(std::span<std::uint8_t> out) override;

private:
  std::uint8_t next_;
};

} // namespace tindrell::crypto::test
