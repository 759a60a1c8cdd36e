// wireguard-go reports the last handshake as a wall-clock time, and as 0
// before the first one; the service expects the time elapsed since it, and no
// handshake keys at all before the first one. This rewrites a get answer so.
#pragma once

#include <cstdint>
#include <string_view>

#include "crypto/secret_text.hpp"

namespace tindrell::platform {

struct WallTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const WallTime &) const = default;
};

// Every other line passes unchanged. A handshake in the future (the wall
// clock stepped back) and a time that does not read are left out rather than
// passed on as a wrong age: the caller's own memory of the last handshake
// counts then.
// The answer carries the engine's private key, and so does the result.
crypto::SecretText adapt_get_answer(std::string_view answer, WallTime now);

} // namespace tindrell::platform
