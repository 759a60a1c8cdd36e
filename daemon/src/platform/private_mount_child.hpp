// Starts a program in a private mount namespace in which a folder of ours is
// bind-mounted over one path, so that files the program makes there stay out
// of everyone else's view. Linux only; needs root.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "tindrell/program_search.hpp"
#include "tindrell/result.hpp"

namespace tindrell::platform {

struct ChildSpec {
  std::string program;           // a path
  std::vector<std::string> args; // argv[0] included
  std::vector<std::string> env;  // "KEY=value"
  std::string private_dir;       // mounted over mount_point for the child only
  std::string mount_point;
};

struct StartedChild {
  pid_t pid = -1;
  UniqueFd output; // the child's standard output and error
};

// The child gets SIGTERM when the calling thread ends (PR_SET_PDEATHSIG is
// tied to the thread that forks), so callers fork from a thread that lives as
// long as the child should. The caller reaps the child.
Result<StartedChild> start_in_private_mount(const ChildSpec &spec);

using tindrell::find_program;

// The environment of this process with the given "KEY=value" entries in place
// of any of the same keys.
std::vector<std::string> environment_with(const std::vector<std::string> &overrides);

} // namespace tindrell::platform
