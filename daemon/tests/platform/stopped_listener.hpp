// A listener as a stopped program leaves it: bound, never accepting, its
// backlog full, so that a connect that may wait waits until it accepts.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace tindrell::platform::fixtures {

inline sockaddr_un address_of(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// A bound socket listening with `backlog`, never accepting; empty on failure.
inline UniqueFd listener_at(const std::string &path, int backlog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address = address_of(path);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0)
    return UniqueFd();
  return fd;
}

struct StoppedListener {
  UniqueFd listener;
  std::vector<UniqueFd> queued; // the connections that fill its backlog
  explicit operator bool() const { return listener && !queued.empty(); }
};

// Listens at `path` with the smallest backlog and fills it.
inline StoppedListener stopped_listener_at(const std::string &path) {
  StoppedListener stopped{listener_at(path, 0), {}};
  if (!stopped.listener) return stopped;
  sockaddr_un address = address_of(path);
  for (int i = 0; i < 64; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!fd || ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) break;
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) break;
    stopped.queued.push_back(std::move(fd));
  }
  return stopped;
}

} // namespace tindrell::platform::fixtures
