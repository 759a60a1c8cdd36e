// Reading one line of standard input, and the signals that may cut it short.
#pragma once

#include <string>

#include "tindrell/result.hpp"

namespace tindrell::cli {

// While alive, SIGINT, SIGTERM, SIGHUP and SIGQUIT (those not ignored) are
// caught and reported through `wake_fd`, so that a reader can clean up before
// the process ends; the former handling is restored at the end of its life.
class SignalCatcher {
public:
  SignalCatcher();
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher &) = delete;
  SignalCatcher &operator=(const SignalCatcher &) = delete;

  int wake_fd() const { return read_fd_; }
  // A signal caught since the last read of `wake_fd`, or 0.
  int pending() const;
  // Restores the former handling and sends the signal again, so that the
  // process ends the way it would have without the catcher.
  [[noreturn]] void resend(int signal);

private:
  void restore();
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool restored_ = false;
};

struct LineRead {
  std::string line;    // up to and including the line feed, or to end of input
  int interrupted = 0; // the signal that ended the read, or 0
};

// One line from `fd`, read byte by byte so that nothing after it is taken.
// A readable `wake_fd` (-1 for none) ends the read with the signal it carries.
// Input that is not UTF-8 fails.
Result<LineRead> read_line(int fd, int wake_fd = -1);

} // namespace tindrell::cli
