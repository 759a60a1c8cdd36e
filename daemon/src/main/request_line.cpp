#include "main/request_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace tindrell::daemon {

std::optional<std::string> read_request_line(int fd) {
  std::string line;
  std::array<char, REQUEST_READ_BUFFER> buffer;
  std::size_t taken = 0;
  while (taken < REQUEST_LIMIT) {
    std::size_t want = std::min(buffer.size(), REQUEST_LIMIT - taken);
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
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
