#include "child_io.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>

#include "child_platform.hpp"

namespace tindrell::detail {
namespace {

// Writing into a pipe whose reader has gone raises SIGPIPE, which would end
// the whole process. It is held back in this thread while the child's input
// is written, and one it raised is taken back afterwards.
class SigpipeHold {
public:
  SigpipeHold() {
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t pipe_only = only_sigpipe();
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeHold() {
    if (raised_ && !was_pending_) discard_pending_sigpipe();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHold(const SigpipeHold &) = delete;
  SigpipeHold &operator=(const SigpipeHold &) = delete;
  void raised() { raised_ = true; }

private:
  static sigset_t only_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
  }
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Appends no more than fills `text` to `cap` bytes.
void keep(std::string &text, const char *data, std::size_t size, std::size_t cap) {
  if (text.size() < cap) text.append(data, std::min(size, cap - text.size()));
}

// Writes what the pipe takes now; the input end is closed once all is written
// or the child stopped reading.
void feed(ChildIo &io, SigpipeHold &hold, IoErrors &errors) {
  ssize_t w = ::write(io.in.get(), io.input.data(), io.input.size());
  if (w > 0) {
    io.input.remove_prefix(static_cast<std::size_t>(w));
    if (io.input.empty()) io.in.reset();
  } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
    if (errno == EPIPE) hold.raised();
    errors.input_error = errno;
    io.in.reset();
  }
}

// Milliseconds for poll until the deadline (-1: none); 0 once it has passed.
int poll_timeout(const std::optional<std::chrono::steady_clock::time_point> &deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
}

} // namespace

IoErrors exchange(ChildIo &io, ProgramResult &result) {
  IoErrors errors;
  SigpipeHold hold;
  if (io.in) ::fcntl(io.in.get(), F_SETFL, ::fcntl(io.in.get(), F_GETFL) | O_NONBLOCK);
  if (io.in && io.input.empty()) io.in.reset();
  if (io.out_limit && *io.out_limit < (std::size_t{1} << 30)) result.out.reserve(*io.out_limit + 1);
  char buf[16384];
  while (io.in || io.out || io.err) {
    pollfd fds[3];
    nfds_t n = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (io.in) in_at = static_cast<int>(n), fds[n++] = pollfd{io.in.get(), POLLOUT, 0};
    if (io.out) out_at = static_cast<int>(n), fds[n++] = pollfd{io.out.get(), POLLIN, 0};
    if (io.err) err_at = static_cast<int>(n), fds[n++] = pollfd{io.err.get(), POLLIN, 0};
    int ready = ::poll(fds, n, poll_timeout(io.deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      errors.read_error = errno;
      return errors;
    }
    if (ready == 0 && io.deadline && std::chrono::steady_clock::now() >= *io.deadline) {
      // Not waiting for the ends of the output either: a child of its own
      // may hold them open.
      result.timed_out = true;
      ::kill(io.pid, SIGKILL);
      return errors;
    }
    if (in_at >= 0 && fds[in_at].revents) feed(io, hold, errors);
    for (int at : {out_at, err_at}) {
      if (at < 0 || !fds[at].revents) continue;
      bool is_out = at == out_at;
      UniqueFd &fd = is_out ? io.out : io.err;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r == 0) {
        fd.reset();
      } else if (r < 0 && errno != EINTR && errno != EAGAIN) {
        errors.read_error = errno;
        return errors;
      } else if (r > 0 && is_out) {
        // One byte past the limit is enough to tell an overflow.
        keep(result.out, buf, static_cast<std::size_t>(r), io.out_limit ? *io.out_limit + 1 : SIZE_MAX);
        if (io.out_limit && result.out.size() > *io.out_limit) {
          result.out_overflow = true;
          result.out.resize(*io.out_limit);
          ::kill(io.pid, SIGKILL);
          return errors;
        }
      } else if (r > 0) {
        keep(result.err, buf, static_cast<std::size_t>(r), io.err_limit.value_or(SIZE_MAX));
      }
    }
  }
  return errors;
}

} // namespace tindrell::detail
