#include "platform/control_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tindrell/os_error.hpp"
#include "tindrell/unix_socket.hpp"

namespace tindrell::platform {

Result<UniqueFd> bind_control_socket(const std::string &path) {
  ::unlink(path.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (auto refused = socket_path_refusal(path))
    return fail(os_error_text(*refused == ConnectFailure::Reason::empty_path ? ENOENT : ENAMETOOLONG));
  std::memcpy(address.sun_path, path.data(), path.size());

#if defined(__APPLE__)
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  int on = 1;
  if (fd) ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
  // Writes use MSG_NOSIGNAL on Linux.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
  if (!fd) return fail(os_error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    return fail(os_error_text(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(os_error_text(errno));
  (void)::chmod(path.c_str(), 0666);
  return fd;
}

Result<UniqueFd> accept_connection(int listener) {
  for (;;) {
#if defined(__APPLE__)
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

} // namespace tindrell::platform
