/*
 * Starts programs with posix_spawn. spawn_child has SpawnSetup turn the three streams, the
 * descriptor rule and the signal settings into file actions and attributes, then has it find the
 * program and start it with them. The spawn calls return their error numbers directly, while
 * make_pipe takes its own from errno.
 */
#include "spawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "child_platform.hpp"
#include "tindrell/os_descriptors.hpp"
#include "tindrell/program_search.hpp"

extern char **environ;

namespace tindrell::detail {
namespace {

class SpawnSetup {
public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;

  // The error number of the first step that fails, 0 when all are set.
  int prepare(const std::array<ChildStream, 3> &streams) {
    for (int target = 0; target < 3; ++target)
      if (int rc = set_stream(target, streams[static_cast<std::size_t>(target)]); rc != 0) return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // Must follow the streams: file actions run in the order added, and on Linux closing from 3
    // upwards any earlier would close a pipe end before its dup2.
    if (int rc = close_unnamed_descriptors(actions_, flags); rc != 0) return rc;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The disposition of SIGKILL and SIGSTOP cannot be changed, so neither is asked for.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    // Set last, since close_unnamed_descriptors may have added a flag. Without the two signal
    // flags the mask and the default set above would be ignored.
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  int spawn(const std::string &program, const std::vector<std::string> &args, pid_t &pid) {
    // Searched here rather than by posix_spawnp, which also tries the
    // working folder for empty or relative entries of $PATH.
    auto file = find_program(program);
    if (!file) return ENOENT;
    std::vector<char *> argv;
    // argv[0] is the name as the caller gave it, not the path found. The pointers borrow from
    // `program` and `args`, which outlive the call.
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Held across the start: where close-on-exec is set in a second step after creation, no
    // descriptor made under this lock is caught between the two.
    auto hold = hold_descriptor_creation();
    return ::posix_spawn(&pid, file->c_str(), &actions_, &attr_, argv.data(), environ);
  }

private:
  int set_stream(int target, const ChildStream &stream) {
    switch (stream.kind) {
    case ChildStream::Kind::null:
      return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    // The copy made by dup2 does not carry close-on-exec, so a pipe end from make_pipe stays open
    // in the child as `target`.
    case ChildStream::Kind::dup: return ::posix_spawn_file_actions_adddup2(&actions_, stream.fd, target);
    case ChildStream::Kind::inherit: return inherit_descriptor(actions_, target);
    }
    return EINVAL;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

} // namespace

Result<Pipe, Errno> make_pipe() {
  Pipe pipe;
  if (make_cloexec_pipe(pipe.read, pipe.write) != 0) return Errno{errno};
  return pipe;
}

Result<pid_t, Errno> spawn_child(const std::string &program, const std::vector<std::string> &args,
                                 const std::array<ChildStream, 3> &streams) {
  SpawnSetup setup;
  if (int rc = setup.prepare(streams); rc != 0) return Errno{rc};
  pid_t pid = -1;
  if (int rc = setup.spawn(program, args, pid); rc != 0) return Errno{rc};
  return pid;
}

} // namespace tindrell::detail
