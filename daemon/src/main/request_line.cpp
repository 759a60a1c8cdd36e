/*
 * Reads a line piece by piece, waiting for the descriptor before each read, so that a silent peer
 * runs into the deadline instead of blocking the caller.
 */
#include "main/request_line.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "tindrell/unix_socket.hpp"

namespace tindrell::daemon {

using std::chrono::steady_clock;

std::optional<std::string> read_request_line(int fd, std::chrono::milliseconds time_limit) {
  // One deadline for the whole line: a byte now and then does not extend it.
  const auto deadline = steady_clock::now() + time_limit;
  std::string line;
  std::array<char, REQUEST_READ_BUFFER> buffer;
  std::size_t taken = 0;
  while (taken < REQUEST_LIMIT) {
    if (!ready_before(fd, POLLIN, deadline)) return std::nullopt;
    // The last read is cut to what is left of the limit, so the line cannot grow past
    // REQUEST_LIMIT.
    std::size_t want = std::min(buffer.size(), REQUEST_LIMIT - taken);
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      // Retrying passes through the deadline check again, so repeated signals do not extend the
      // wait.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    taken += static_cast<std::size_t>(n);
    auto end = buffer.begin() + n;
    auto newline = std::find(buffer.begin(), end, '\n');
    if (newline != end) {
      line.append(buffer.begin(), newline + 1);
      return line;
    }
    line.append(buffer.begin(), end);
  }
  return line;
}

} // namespace tindrell::daemon
