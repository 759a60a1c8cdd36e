#include "tindrell/unix_socket.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

#include "tindrell/os_descriptors.hpp"
#include "tindrell/os_error.hpp"

namespace tindrell {
namespace {

using Reason = ConnectFailure::Reason;

ConnectFailure system_failure() { return ConnectFailure{Reason::system, errno}; }

} // namespace

Result<UnixAddress, ConnectFailure> unix_address(const std::string &path) {
  if (path.empty()) return ConnectFailure{Reason::empty_path};
  if (path.find('\0') != std::string::npos) return ConnectFailure{Reason::nul_in_path};
  if (path.size() > MAX_SOCKET_PATH_BYTES) return ConnectFailure{Reason::path_too_long};
  UnixAddress to;
  to.address.sun_family = AF_UNIX;
  std::memcpy(to.address.sun_path, path.data(), path.size());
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

void set_receive_timeout(int fd, std::chrono::microseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Result<std::size_t> receive_some(int fd, char *buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

} // namespace tindrell
