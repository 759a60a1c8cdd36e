/*
 * Sets up the listening Unix socket and takes connections from it, turning each failure into the
 * system's error text.
 */
#include "platform/control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tindrell/os_descriptors.hpp"
#include "tindrell/os_error.hpp"
#include "tindrell/unix_socket.hpp"

namespace tindrell::platform {

Result<UniqueFd> bind_control_socket(const std::string &path) {
  auto address = unix_address(path);
  // The error code is chosen from the path itself, not read from errno.
  if (!address) return fail(os_error_text(path.empty() ? ENOENT : ENAMETOOLONG));
  ::unlink(path.c_str());

  // The unlink's result is ignored: often no file is there, while a leftover one would make bind
  // fail with EADDRINUSE.
  UniqueFd fd = open_socket(AF_UNIX, SOCK_STREAM);
  if (!fd) return fail(os_error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address->address), address->length) != 0)
    return fail(os_error_text(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(os_error_text(errno));
  (void)::chmod(path.c_str(), 0666);
  return fd;
}

Result<UniqueFd> accept_connection(int listener) {
  for (;;) {
    UniqueFd fd = accept_socket(listener);
    if (fd) return fd;
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

} // namespace tindrell::platform
