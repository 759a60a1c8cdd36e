// The one place a program is started: pipes for its streams and the start
// itself, with what the child inherits decided here for every caller.
#pragma once

#include <array>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tindrell/result.hpp"
#include "tindrell/unique_fd.hpp"

namespace tindrell::detail {

// A system error number.
struct Errno {
  int code = 0;
};

struct Pipe {
  UniqueFd read, write;
};

// Both ends close-on-exec from the start. Fails with the system's error number.
Result<Pipe, Errno> make_pipe();

// What one of the child's descriptors 0, 1 and 2 is.
struct ChildStream {
  enum class Kind { null, inherit, dup };
  Kind kind = Kind::null;
  int fd = -1; // with dup: the caller's descriptor it becomes
};

// Starts the program with the given standard streams, no other descriptor,
// an empty signal mask and every signal's default disposition. Fails with the
// system's error number; nothing runs then.
Result<pid_t, Errno> spawn_child(const std::string &program, const std::vector<std::string> &args,
                                 const std::array<ChildStream, 3> &streams);

} // namespace tindrell::detail
