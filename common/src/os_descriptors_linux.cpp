/*
 * Makes sockets and pipes whose close-on-exec flag is set by the creating call itself, so a
 * program started on another thread at that moment cannot inherit them.
 */
#include "tindrell/os_descriptors.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tindrell {

UniqueFd open_socket(int domain, int type) { return UniqueFd(::socket(domain, type | SOCK_CLOEXEC, 0)); }

UniqueFd accept_socket(int listener) { return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }

int make_cloexec_pipe(UniqueFd &read_end, UniqueFd &write_end) {
  int fds[2];
  // On failure both ends are left as they were and errno is still pipe2's.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

// A peer that has gone shows up as EPIPE, not as a SIGPIPE, which would end the process by
// default.
ssize_t send_no_signal(int fd, const void *data, std::size_t size, int flags) {
  return ::send(fd, data, size, flags | MSG_NOSIGNAL);
}

// Every descriptor is close-on-exec from the call that makes it.
std::unique_lock<std::mutex> hold_descriptor_creation() { return {}; }

} // namespace tindrell
