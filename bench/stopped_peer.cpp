/*
 * Forks a child that listens on a Unix socket and either answers requests or leaves its filled
 * queue unaccepted. The child writes one byte to a pipe once it is set up, and the parent hands
 * out the handle only after reading it, so stop() cannot freeze a half-made listener. The handle
 * owns the child through its pid, with -1 for none, and stopping does not reap, so end() still
 * must.
 */
#include "stopped_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tindrell::bench {

namespace {

constexpr char GET_ANSWER[] = "listen_port=51820\nrx_bytes=0\ntx_bytes=0\nerrno=0\n\n";
constexpr int READY_FD = 3;

// Answers each connection's first line with a get answer.
[[noreturn]] void serve(int listener) {
  for (;;) {
    int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) continue;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(peer, buffer, sizeof buffer)) > 0 && !std::memchr(buffer, '\n', static_cast<size_t>(n))) {
    }
    (void)!::write(peer, GET_ANSWER, sizeof GET_ANSWER - 1);
    ::close(peer);
  }
}

// Queues connections until the kernel refuses one that may not wait.
void fill_backlog(const sockaddr_un &address) {
  // With a backlog of 0, Linux queues one connection and refuses the second with EAGAIN, so the
  // loop normally ends at i = 1; 64 is only a bound.
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) return;
  }
}

// The child's whole life, after fork in a process with threads: system calls
// only, nothing that allocates. It keeps descriptors 0-2 and the ready pipe
// only, so that it holds no pipe of another child open.
[[noreturn]] void child(const sockaddr_un &address, bool serving, int ready) {
  // Moving the pipe to descriptor 3 lets a single close_range from 4 upwards drop everything else
  // inherited.
  if (ready != READY_FD && ::dup2(ready, READY_FD) != READY_FD) ::_exit(2);
  ::close_range(READY_FD + 1, ~0U, 0);
  // A socket file an earlier peer left behind is no listener.
  ::unlink(address.sun_path);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listener, serving ? SOMAXCONN : 0) != 0)
    ::_exit(3);
  if (!serving) fill_backlog(address);
  if (::write(READY_FD, "r", 1) != 1) ::_exit(4);
  ::close(READY_FD);
  if (serving) serve(listener);
  for (;;)
    ::pause();
}

std::string os_error(const std::string &what) { return what + ": " + std::strerror(errno); }

} // namespace

Result<StoppedPeer> StoppedPeer::engine_at(const std::string &path) { return start(path, true); }
Result<StoppedPeer> StoppedPeer::full_listener_at(const std::string &path) { return start(path, false); }

Result<StoppedPeer> StoppedPeer::start(const std::string &path, bool serving) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, since the terminating null needs a byte: with Linux's 108, the
  // longest path is 107.
  if (path.size() >= sizeof address.sun_path) return fail(path + ": path too long");
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return fail(os_error("pipe"));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    return fail("fork: " + std::string(std::strerror(err)));
  }
  if (pid == 0) {
    ::close(ready[0]);
    child(address, serving, ready[1]);
  }
  ::close(ready[1]);
  // Owning the pid before the wait means a failed start kills and reaps the child on return.
  StoppedPeer peer(pid);
  pollfd wait{ready[0], POLLIN, 0};
  char byte = 0;
  // A child that exits early closes the pipe, so read gives 0 and the start fails without waiting
  // out the 5 seconds.
  bool ok = ::poll(&wait, 1, 5000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!ok) return fail(path + ": the peer did not come up");
  return peer;
}

StoppedPeer::StoppedPeer(StoppedPeer &&other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

StoppedPeer::~StoppedPeer() { end(); }

Result<void> StoppedPeer::stop() {
  if (pid_ <= 0) return fail("no peer");
  if (::kill(pid_, SIGSTOP) != 0) return fail(os_error("SIGSTOP"));
  int status = 0;
  pid_t seen;
  do {
    // WUNTRACED makes waitpid report a stop; without it the call would wait for the child's exit.
    seen = ::waitpid(pid_, &status, WUNTRACED);
  } while (seen < 0 && errno == EINTR);
  if (seen != pid_ || !WIFSTOPPED(status)) return fail("the peer did not stop");
  return {};
}

void StoppedPeer::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // A later call, such as the destructor's after an explicit end(), then does nothing.
  pid_ = -1;
}

} // namespace tindrell::bench
