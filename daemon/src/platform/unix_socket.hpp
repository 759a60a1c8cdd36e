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
#include "tindrell/unix_socket.hpp"

namespace tindrell::platform {

// "{dir}{name}.sock"; dir ends with "/".
std::string engine_socket_path(std::string_view dir, std::string_view name);

// The shared connect; fails with "{path}: {system error}".
Result<UniqueFd> connect_unix(const std::string &path);

// How long a probe waits for a listener to take its connection.
inline constexpr std::chrono::milliseconds SOCKET_PROBE_LIMIT{200};

// Whether a program listens at `path`, found without ever blocking: the
// folder is shared with other programs, and a connect to a stopped
// listener whose backlog is full would wait for as long as it stays
// stopped. A listener with a full backlog, or one that has not taken the
// connection by `limit`, is there: its name is taken. A missing file, or one
// nobody listens on, is not.
bool socket_in_use(const std::string &path, std::chrono::milliseconds limit = SOCKET_PROBE_LIMIT);

// Binds and listens at path with mode 0600. A socket file that nobody answers
// on is a leftover and is replaced; one that answers (socket_in_use) is in
// use.
Result<UniqueFd> listen_unix(const std::string &path);

using tindrell::set_receive_timeout;
using tindrell::write_all;

// Reads until the text ends with an empty line ("\n\n"), the peer closes, or
// more than limit bytes have come; a read error (a time-out included) fails.
// The engine's answers carry its keys, so the text is a secret one.
Result<crypto::SecretText> read_message(int fd, std::size_t limit);

} // namespace tindrell::platform
