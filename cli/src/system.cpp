/*
 * Answers the terminal and clock seams from isatty, the system clock and nanosleep, while echo
 * changes go through the program runner.
 */
#include "system.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <unistd.h>

#include "login.hpp"

namespace tindrell::cli {

bool SystemTerminal::is_terminal(int fd) const { return ::isatty(fd) == 1; }

void SystemTerminal::set_echo(int fd, bool on) { set_terminal_echo(runner_, fd, on); }

std::uint64_t SystemClock::unix_now() const {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

void SystemClock::watch_pause() {
  timespec left{1, 0};
  // nanosleep writes the unslept time back into `left`, so a retry after EINTR sleeps only the
  // remainder.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

} // namespace tindrell::cli
