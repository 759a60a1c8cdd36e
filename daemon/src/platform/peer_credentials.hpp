// Who is on the other end of a Unix stream socket, and who owns the console.
#pragma once

#include <sys/types.h>

#include <optional>

#include "tindrell/result.hpp"

namespace tindrell::platform {

// The peer's effective user id (getpeereid on macOS, SO_PEERCRED on Linux).
Result<uid_t> peer_uid(int fd);

// The owner of `path` (links followed); none when it cannot be examined.
std::optional<uid_t> file_owner(const char *path);

} // namespace tindrell::platform
