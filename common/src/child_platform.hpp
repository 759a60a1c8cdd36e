// What differs between the platforms in starting a program and feeding it.
#pragma once

#include <spawn.h>

namespace tindrell::detail {

// Arranges that the child gets no descriptor but those the file actions
// name. Returns 0 or the system's error number.
int close_unnamed_descriptors(posix_spawn_file_actions_t &actions, short &flags);

// Arranges that the child keeps the caller's descriptor `target` (0 to 2).
// Returns 0 or the system's error number.
int inherit_descriptor(posix_spawn_file_actions_t &actions, int target);

// Takes back one SIGPIPE pending for this thread, where SIGPIPE is blocked.
void discard_pending_sigpipe();

} // namespace tindrell::detail
