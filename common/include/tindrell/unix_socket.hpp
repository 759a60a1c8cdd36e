// The client's side of a Unix-domain stream socket, shared by the control
// protocol's client and the service's engine relay: connecting, writing a
// whole text, and receiving.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

#include "tindrell/result.hpp"
#include "tindrell/unique_fd.hpp"

namespace tindrell {

// The socket address holds 104 bytes on the target platform, the last for the
// terminating NUL; the same limit is kept everywhere so behaviour is one.
inline constexpr std::size_t MAX_SOCKET_PATH_BYTES = 103;

// Why no connection was made; callers word it.
struct ConnectFailure {
  enum class Reason {
    empty_path,    // refused: on Linux it names an abstract socket anyone may bind
    nul_in_path,   // refused
    path_too_long, // refused: more than MAX_SOCKET_PATH_BYTES
    system,        // the socket or the connect failed with `err`
  };
  Reason reason = Reason::system;
  int err = 0;
  bool operator==(const ConnectFailure &) const = default;
};

// Why `path` cannot name a socket file, or none when it can. The service
// binds and the clients connect under this one rule.
std::optional<ConnectFailure::Reason> socket_path_refusal(std::string_view path);

// The address of the socket file at `path`, for connect or bind, with its
// exact length.
struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The address under that rule.
Result<UnixAddress, ConnectFailure> unix_address(const std::string &path);

// A close-on-exec stream socket connected to `path`, on which a write to a
// closed peer is an error rather than SIGPIPE. A path that cannot name a
// socket file is refused before any connect is tried.
Result<UniqueFd, ConnectFailure> connect_unix(const std::string &path);

// Sends every byte, repeating interrupted and short writes. Fails with the
// system's error text, or "failed to write whole buffer" when a write sends
// nothing.
Result<void> write_all(int fd, std::string_view bytes);

// Waits until `fd` reports one of `events` (poll's flags) or `deadline`
// passes; false for the latter and for a failing wait. Signals do not end
// the wait early.
bool ready_before(int fd, short events, std::chrono::steady_clock::time_point deadline);

// As write_all, with one deadline for all of it: a peer that takes the bytes
// too slowly, or not at all, fails with the system's time-out text.
Result<void> write_all_before(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// Bounds each receive. Failing to set it only means a slower failure later,
// so it is not reported.
void set_receive_timeout(int fd, std::chrono::microseconds timeout);

// One receive into `buffer`, repeated when interrupted: the number of bytes,
// 0 when the peer has closed, or the system's error text (a receive time-out
// is the would-block error).
Result<std::size_t> receive_some(int fd, char *buffer, std::size_t size);

} // namespace tindrell
