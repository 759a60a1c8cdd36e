#include "spawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "tindrell/program_search.hpp"

#ifdef __APPLE__
#include <mutex>
#endif

extern char **environ;

namespace tindrell::detail {
namespace {

#ifdef __APPLE__
// There is no pipe2 here: a pipe lives for a moment without close-on-exec, so
// making one and starting a program never overlap.
std::mutex &descriptor_lock() {
  static std::mutex lock;
  return lock;
}
#endif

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
#ifdef __APPLE__
    // Every descriptor the file actions do not name is closed in the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    // Sockets of libraries that never set close-on-exec (the HTTP client's)
    // would otherwise reach every program we start.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) return rc;
#endif
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  int spawn(const std::string &program, const std::vector<std::string> &args, pid_t &pid) {
    // Searched here rather than by posix_spawnp, which also tries the
    // working folder for empty or relative entries of $PATH.
    auto file = find_program(program);
    if (!file) return ENOENT;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
#ifdef __APPLE__
    std::lock_guard hold(descriptor_lock());
#endif
    return ::posix_spawn(&pid, file->c_str(), &actions_, &attr_, argv.data(), environ);
  }

private:
  int set_stream(int target, const ChildStream &stream) {
    switch (stream.kind) {
    case ChildStream::Kind::null:
      return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case ChildStream::Kind::dup: return ::posix_spawn_file_actions_adddup2(&actions_, stream.fd, target);
    case ChildStream::Kind::inherit:
#ifdef __APPLE__
      return ::posix_spawn_file_actions_addinherit_np(&actions_, target);
#else
      return 0;
#endif
    }
    return EINVAL;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

} // namespace

Result<Pipe, Errno> make_pipe() {
  int fds[2];
#ifdef __APPLE__
  std::lock_guard hold(descriptor_lock());
  if (::pipe(fds) != 0) return Errno{errno};
  for (int fd : fds)
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errno{errno};
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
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
