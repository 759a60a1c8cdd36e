#include "tindrell/os_descriptors.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tindrell {
namespace {

std::mutex &creation_lock() {
  static std::mutex lock;
  return lock;
}

// The second step Linux does in the first; errno survives a failure.
bool finish(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
}

UniqueFd finished(UniqueFd fd) {
  if (fd && !finish(fd.get())) {
    int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

} // namespace

UniqueFd open_socket(int domain, int type) {
  std::lock_guard hold(creation_lock());
  return finished(UniqueFd(::socket(domain, type, 0)));
}

// Not under the lock: accept may wait for long. Programs are started with
// POSIX_SPAWN_CLOEXEC_DEFAULT, so the moment before the flag is set leaks
// nothing to them either way.
UniqueFd accept_socket(int listener) { return finished(UniqueFd(::accept(listener, nullptr, nullptr))); }

int make_cloexec_pipe(UniqueFd &read_end, UniqueFd &write_end) {
  std::lock_guard hold(creation_lock());
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0) return 0;
  int err = errno;
  read_end.reset();
  write_end.reset();
  errno = err;
  return -1;
}

// SO_NOSIGPIPE, set when the socket was made, does what the flag does on Linux.
ssize_t send_no_signal(int fd, const void *data, std::size_t size, int flags) { return ::send(fd, data, size, flags); }

std::unique_lock<std::mutex> hold_descriptor_creation() { return std::unique_lock(creation_lock()); }

} // namespace tindrell
