/*
 * Reads one line of input that a signal can interrupt. SignalCatcher installs handlers that write
 * the signal's number into a pipe, and read_line polls the input together with the pipe's read
 * end. The former handlers and the write descriptor live in globals, so only one catcher may be
 * alive at a time.
 */
#include "line_reader.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "tindrell/os_error.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::cli {
namespace {

constexpr std::array<int, 4> CAUGHT = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal handler can reach only globals; the catcher owns this descriptor.
volatile sig_atomic_t wake_write_fd = -1;

// `replaced` stays false for a signal left alone, so that restore puts back only what the
// constructor changed.
struct Former {
  int signal;
  struct sigaction action;
  bool replaced;
};
std::array<Former, CAUGHT.size()> former{};

// Limited to write, which is async-signal-safe, and errno is put back for the code that was
// interrupted. A failed write can be ignored: if the pipe is full, it already holds bytes that
// wake the reader.
extern "C" void on_signal(int signal) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signal);
  if (::write(wake_write_fd, &byte, 1) < 0) {
  }
  errno = saved;
}

void set_flags(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

SignalCatcher::SignalCatcher() {
  int fds[2];
  if (::pipe(fds) != 0) return; // without the pipe the read simply is not woken
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  set_flags(read_fd_);
  set_flags(write_fd_);
  wake_write_fd = write_fd_;
  for (std::size_t i = 0; i < CAUGHT.size(); ++i) {
    Former &f = former[i];
    f.signal = CAUGHT[i];
    f.replaced = false;
    // A signal that was ignored at start stays ignored, as SIGHUP is under nohup.
    if (::sigaction(f.signal, nullptr, &f.action) != 0 || f.action.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = on_signal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0; // no restart: a blocked read returns at once
    f.replaced = ::sigaction(f.signal, &act, nullptr) == 0;
  }
}

void SignalCatcher::restore() {
  if (restored_ || read_fd_ < 0) return;
  restored_ = true;
  // Handlers go back before the pipe closes; otherwise a late signal could write to a closed or
  // reused descriptor.
  for (const Former &f : former)
    if (f.replaced) ::sigaction(f.signal, &f.action, nullptr);
  wake_write_fd = -1;
  ::close(read_fd_);
  ::close(write_fd_);
}

SignalCatcher::~SignalCatcher() { restore(); }

int SignalCatcher::pending() const {
  unsigned char signal = 0;
  if (read_fd_ < 0 || ::read(read_fd_, &signal, 1) != 1) return 0;
  return signal;
}

void SignalCatcher::resend(int signal) {
  restore();
  ::raise(signal);
  // A former handler that returns: end as a shell reports a signal.
  std::_Exit(128 + signal);
}

Result<LineRead> read_line(int fd, int wake_fd) {
  LineRead result;
  for (;;) {
    // With wake_fd at -1, poll skips the entry and leaves its revents at 0.
    std::array<pollfd, 2> fds = {pollfd{fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (fds[1].revents & POLLIN) {
      unsigned char signal = 0;
      if (::read(wake_fd, &signal, 1) == 1) {
        result.interrupted = signal;
        return result;
      }
    }
    // Hang-up and error events also go on to the read, which tells end of input from a failure.
    if (fds[0].revents == 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    result.line += c;
    if (c == '\n') break;
  }
  // Checked on the whole line, because a multi-byte character arrives over several one-byte reads.
  if (!is_valid_utf8(result.line)) return fail("stream did not contain valid UTF-8");
  return result;
}

} // namespace tindrell::cli
