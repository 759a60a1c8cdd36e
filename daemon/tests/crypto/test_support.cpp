/*
 * Turns hex into bytes, reads files whole and supplies predictable random bytes. Bad hex length
 * and unreadable files throw, so a broken fixture stops the test, while FakeRandom reports failure
 * through its Result.
 */
#include "test_support.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tindrell::crypto::test {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.size() % 2) throw std::invalid_argument("odd hex length");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string source_path(std::string_view relative) {
  return std::string(TINDRELL_SOURCE_DIR) + "/" + std::string(relative);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<void> FakeRandom::fill(std::span<std::uint8_t> out) {
  // A failing fill leaves both the output and the counter untouched.
  if (error) return fail(*error);
  // The counter runs on between calls and wraps from 255 to 0.
  for (auto &b : out)
    b = next_++;
  return {};
}

} // namespace tindrell::crypto::test
