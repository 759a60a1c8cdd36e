// Unix stream sockets of the configuration protocol: connecting, listening,
// writing whole texts and reading one message.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "crypto/secret_text.hpp"
#include "platform/unique_fd.hpp"
#include "tindrell/result.hpp"

namespace tindrell::platform {

// "{dir}{name}.sock"; dir ends with "/".
std::string engine_socket_path(std::string_view dir, std::string_view name);

// Fails with "{path}: {system error}".
Result<UniqueFd> connect_unix(const std::string &path);

// Binds and listens at path with mode 0600. A socket file that nobody answers
// on is a leftover and is replaced; one that answers is in use.
Result<UniqueFd> listen_unix(const std::string &path);

Result<void> write_all(int fd, std::string_view bytes);

// Failing to set it only means a slower failure later, so it is not reported.
void set_receive_timeout(int fd, std::chrono::seconds timeout);

// Reads until the text ends with an empty line ("\n\n"), the peer closes, or
// more than limit bytes have come; a read error (a time-out included) fails.
// The engine's answers carry its keys, so the text is a secret one.
Result<crypto::SecretText> read_message(int fd, std::size_t limit);

} // namespace tindrell::platform
