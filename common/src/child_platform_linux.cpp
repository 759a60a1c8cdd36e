#include "child_platform.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace tindrell::detail {

// Sockets of libraries that never set close-on-exec (the HTTP client's)
// would otherwise reach every program we start.
int close_unnamed_descriptors(posix_spawn_file_actions_t &actions, short &) {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

// Descriptors the file actions leave alone are kept.
int inherit_descriptor(posix_spawn_file_actions_t &, int) { return 0; }

void discard_pending_sigpipe() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  timespec zero{0, 0};
  while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

} // namespace tindrell::detail
