/*
 * Connects to Unix stream sockets and moves bytes over them, with or without a deadline.
 * unix_address checks a path and fills the address connect_unix uses, and write_all_before waits
 * for room through ready_before. Connecting fails with a ConnectFailure, reading and writing with
 * a text. Sends and receives interrupted by a signal are tried again.
 */
#include "tindrell/unix_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "tindrell/os_descriptors.hpp"
#include "tindrell/os_error.hpp"

namespace tindrell {
namespace {

using Reason = ConnectFailure::Reason;

// Call it straight after the failing call, before anything else can change errno.
ConnectFailure system_failure() { return ConnectFailure{Reason::system, errno}; }

} // namespace

std::optional<ConnectFailure::Reason> socket_path_refusal(std::string_view path) {
  if (path.empty()) return Reason::empty_path;
  // The system reads the path up to its first NUL, so one inside would name a different socket.
  if (path.find('\0') != std::string_view::npos) return Reason::nul_in_path;
  if (path.size() > MAX_SOCKET_PATH_BYTES) return Reason::path_too_long;
  return std::nullopt;
}

Result<UnixAddress, ConnectFailure> unix_address(const std::string &path) {
  if (auto refused = socket_path_refusal(path)) return ConnectFailure{*refused};
  UnixAddress to;
  to.address.sun_family = AF_UNIX;
  std::memcpy(to.address.sun_path, path.data(), path.size());
  // Counts the path and its terminator, not all of sun_path: with sun_path at offset 2, "/tmp/s"
  // gives 2 + 6 + 1 = 9.
  to.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return to;
}

Result<UniqueFd, ConnectFailure> connect_unix(const std::string &path) {
  auto to = unix_address(path);
  if (!to) return std::move(to).take_error();

  UniqueFd fd = open_socket(AF_UNIX, SOCK_STREAM);
  if (!fd) return system_failure();
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&to->address), to->length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return system_failure();
  return fd;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send_no_signal(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool ready_before(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and report a timeout
    // early.
    auto left = ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wanted{fd, events, 0};
    // The cap keeps the count within poll's int; with 150 s left the loop waits up to 60, 60 and
    // 30 s.
    int ready = ::poll(&wanted, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 60'000)));
    // An error or hangup also counts as ready; the caller's next call on `fd` then reports it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

Result<void> write_all_before(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!ready_before(fd, POLLOUT, deadline)) return fail(os_error_text(ETIMEDOUT));
    // Room for some bytes is not room for all. MSG_DONTWAIT sends what fits, where a blocking send
    // could wait past the deadline.
    ssize_t n = send_no_signal(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void set_receive_timeout(int fd, std::chrono::microseconds timeout) {
  timeval tv{};
  // 1,500,000 µs becomes 1 s and 500,000 µs. Zero turns the timeout off.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Result<std::size_t> receive_some(int fd, char *buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    // 0 is a success too: on a stream it means the peer has finished sending.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

} // namespace tindrell
