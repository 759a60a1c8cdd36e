#include "child_platform.hpp"

#include <csignal>

namespace tindrell::detail {

// Every descriptor the file actions do not name is closed in the child.
int close_unnamed_descriptors(posix_spawn_file_actions_t &, short &flags) {
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

// Under POSIX_SPAWN_CLOEXEC_DEFAULT a kept descriptor must be named.
int inherit_descriptor(posix_spawn_file_actions_t &actions, int target) {
  return ::posix_spawn_file_actions_addinherit_np(&actions, target);
}

// No sigtimedwait here; sigwait returns at once when one is pending.
void discard_pending_sigpipe() {
  sigset_t pipe_only, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  int sig;
  if (sigismember(&pending, SIGPIPE) == 1) sigwait(&pipe_only, &sig);
}

} // namespace tindrell::detail
