// The control socket: bound at a path anyone may connect to (each peer is
// vetted on accept), and accepting one connection at a time.
#pragma once

#include <chrono>
#include <string>

#include "platform/unique_fd.hpp"
#include "tindrell/result.hpp"

namespace tindrell::platform {

// Removes a file of that name, binds, listens with the largest backlog and
// opens the file's mode to 0666. Fails with the system's error text.
Result<UniqueFd> bind_control_socket(const std::string &path);

// One connection, close-on-exec; retried when interrupted.
Result<UniqueFd> accept_connection(int listener);

// How long a listener rests after a failed accept. Out of descriptors, the
// waiting connection keeps the listener ready and every accept fails at
// once: trying again straight away would spin on a core.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

} // namespace tindrell::platform
