#include "update/program_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char **environ;

namespace tindrell::app {
namespace {

// Error output is a few lines at most; past this it is dropped.
constexpr std::size_t ERR_LIMIT = 65536;

std::string system_text(int err) { return std::system_category().message(err); }

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      reset(other.fd_);
      other.fd_ = -1;
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_text(errno));
  Pipe p;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return p;
}

// A started program that is killed and reaped if the caller leaves early.
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  void kill() { ::kill(pid_, SIGKILL); }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_;
};

class FileActions {
public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  FileActions(const FileActions &) = delete;
  FileActions &operator=(const FileActions &) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t *get() { return &fa_; }

private:
  posix_spawn_file_actions_t fa_;
};

std::vector<char *> make_argv(const std::string &program, const std::vector<std::string> &args) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Result<pid_t> spawn(const std::string &program, const std::vector<std::string> &args, FileActions &actions) {
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  auto argv = make_argv(program, args);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return fail(system_text(rc));
  return pid;
}

} // namespace

Result<ProgramOutput> PosixProgramRunner::run(const std::string &program, const std::vector<std::string> &args,
                                              const RunOptions &options) {
  FileActions actions;
  Pipe out, err;
  if (options.capture) {
    auto o = make_pipe();
    if (!o) return std::move(o).take_error();
    auto e = make_pipe();
    if (!e) return std::move(e).take_error();
    out = std::move(o).value();
    err = std::move(e).value();
    ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
  }
  auto pid = spawn(program, args, actions);
  if (!pid) return std::move(pid).take_error();
  Child child(pid.value());
  out.write.reset();
  err.write.reset();

  ProgramOutput result;
  if (options.capture) {
    // One byte past the limit is enough to tell an overflow.
    std::uint64_t out_cap = options.stdout_limit ? *options.stdout_limit + 1 : UINT64_MAX;
    if (options.stdout_limit && out_cap <= (std::uint64_t{1} << 30)) result.out.reserve(out_cap);
    char buf[65536];
    while (out.read.get() >= 0 || err.read.get() >= 0) {
      pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(system_text(errno));
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        UniqueFd &fd = i == 0 ? out.read : err.read;
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fd.reset();
          continue;
        }
        auto got = static_cast<std::size_t>(n);
        if (i == 0) {
          std::uint64_t room = out_cap - result.out.size();
          result.out.append(buf, got < room ? got : static_cast<std::size_t>(room));
          if (result.out.size() == out_cap && options.stdout_limit) {
            result.out_overflow = true;
            result.out.resize(static_cast<std::size_t>(*options.stdout_limit));
            child.kill();
            out.read.reset();
            err.read.reset();
          }
        } else if (result.err.size() < ERR_LIMIT) {
          result.err.append(buf, std::min(got, ERR_LIMIT - result.err.size()));
        }
      }
    }
  }
  result.exit_status = child.wait();
  return result;
}

Result<void> PosixProgramRunner::start(const std::string &program, const std::vector<std::string> &args) {
  FileActions actions;
  auto pid = spawn(program, args, actions);
  if (!pid) return std::move(pid).take_error();
  return {};
}

} // namespace tindrell::app
