// The readers of key texts: base64 keys in the control plane's relay records,
// hexadecimal keys in the state file and in the engine's answers.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/base64.hpp"
#include "crypto/hex.hpp"
#include "support/check.hpp"

using namespace tindrell;
using tindrell::fuzz::check;

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string shown(text);

  // A key has one base64 spelling: whatever reads is exactly what the encoder
  // writes for the bytes read.
  if (auto key = crypto::base64_decode_key(text)) {
    check(crypto::base64_encode(*key) == text, "a base64 key that reads is its own canonical spelling", shown);
  } else {
    check(key.error() == "invalid base64 key", "a base64 key fails with its one text", key.error());
  }

  // Hexadecimal: the first 64 characters decide, in either case.
  if (auto key = crypto::hex_decode_key(text)) {
    std::string first(text.substr(0, 64));
    std::transform(first.begin(), first.end(), first.begin(), lower);
    check(crypto::hex_encode(*key) == first, "a hex key reads to the bytes its first 64 digits spell", shown);
  } else {
    check(key.error() == "invalid hex key", "a hex key fails with its one text", key.error());
  }

  // Any 32 bytes survive both encodings.
  if (size >= 32) {
    std::array<std::uint8_t, 32> bytes{};
    std::copy_n(data, 32, bytes.begin());
    auto b64 = crypto::base64_decode_key(crypto::base64_encode(bytes));
    check(b64 && *b64 == bytes, "32 bytes read back from their base64 form");
    auto hex = crypto::hex_decode_key(crypto::hex_encode(bytes));
    check(hex && *hex == bytes, "32 bytes read back from their hex form");
  }
  return 0;
}
