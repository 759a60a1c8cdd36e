#include "tunnel/spawn_runner.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "tindrell/client.hpp"

extern char **environ;

namespace tindrell::tunnel {
namespace {

using platform::UniqueFd;
using Failure = CommandOutcome::Failure;

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
#ifdef __APPLE__
  if (::pipe(fds) != 0) return fail(os_error_text(errno));
  for (int fd : fds)
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A started child that is always reaped: one that is given up on early is
// killed first, so no zombie and no stray program is left behind.
class ChildProcess {
public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // The raw wait status, or the system's error text.
  Result<int> wait() {
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) >= 0) break;
      if (errno != EINTR) {
        auto e = fail(os_error_text(errno));
        pid_ = -1;
        return e;
      }
    }
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_;
};

class SpawnSetup {
public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;

  void dup_to(int fd, int target) { ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void open_null(int target, int flags) {
    ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
  }

  // The errno value of a failed start, 0 on success.
  int spawn(const Command &c, pid_t &pid) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(c.program.c_str()));
    for (const std::string &a : c.args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return ::posix_spawnp(&pid, c.program.c_str(), &actions_, &attr_, argv.data(), environ);
  }

private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Writing into a pipe whose reader has gone raises SIGPIPE, which would end
// the whole service. It is held back in this thread while the child's input
// is written, and one it raised is taken back afterwards.
class SigpipeHold {
public:
  SigpipeHold() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeHold() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
#ifdef __APPLE__
      int sig;
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) sigwait(&pipe_only, &sig);
#else
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
#endif
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHold(const SigpipeHold &) = delete;
  SigpipeHold &operator=(const SigpipeHold &) = delete;
  void raised() { raised_ = true; }

private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Feeds `input` to `in` and reads `out` and `err` to their ends, together.
// Gives the system's error text of a failed write of the input (the rest is
// still read), or of a failed poll or read.
struct Exchange {
  std::optional<std::string> input_error;
  std::optional<std::string> read_error;
};

Exchange exchange(UniqueFd &in, std::string_view input, UniqueFd &out, UniqueFd &err, std::string &out_text,
                  std::string &err_text) {
  Exchange result;
  SigpipeHold hold;
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  if (in && input.empty()) in.reset();
  char buf[16384];
  while (in || out || err) {
    pollfd fds[3];
    int n = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (in) in_at = n, fds[n++] = pollfd{in.get(), POLLOUT, 0};
    if (out) out_at = n, fds[n++] = pollfd{out.get(), POLLIN, 0};
    if (err) err_at = n, fds[n++] = pollfd{err.get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      result.read_error = os_error_text(errno);
      return result;
    }
    if (in_at >= 0 && fds[in_at].revents) {
      ssize_t w = ::write(in.get(), input.data(), input.size());
      if (w > 0) {
        input.remove_prefix(static_cast<std::size_t>(w));
        if (input.empty()) in.reset();
      } else if (w == 0) {
        result.input_error = "failed to write whole buffer";
        in.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        if (errno == EPIPE) hold.raised();
        result.input_error = os_error_text(errno);
        in.reset();
      }
    }
    for (auto [at, fd, text] : {std::tuple{out_at, &out, &out_text}, std::tuple{err_at, &err, &err_text}}) {
      if (at < 0 || !fds[at].revents) continue;
      ssize_t r = ::read(fd->get(), buf, sizeof buf);
      if (r > 0) {
        text->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0) {
        fd->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        result.read_error = os_error_text(errno);
        return result;
      }
    }
  }
  return result;
}

} // namespace

CommandOutcome SpawnRunner::run(const Command &command) {
  CommandOutcome o;
  auto failed = [&o](Failure f, std::string text) {
    o.failure = f;
    o.error = std::move(text);
    return o;
  };

  SpawnSetup setup;
  std::optional<Pipe> in, out, err;
  if (command.quiet) {
    setup.open_null(STDOUT_FILENO, O_WRONLY);
    setup.open_null(STDERR_FILENO, O_WRONLY);
  } else {
    if (command.input) {
      auto p = make_pipe();
      if (!p) return failed(Failure::start, p.error());
      in = std::move(p).value();
      setup.dup_to(in->read.get(), STDIN_FILENO);
    } else {
      setup.open_null(STDIN_FILENO, O_RDONLY);
    }
    auto op = make_pipe();
    if (!op) return failed(Failure::start, op.error());
    auto ep = make_pipe();
    if (!ep) return failed(Failure::start, ep.error());
    out = std::move(op).value();
    err = std::move(ep).value();
    setup.dup_to(out->write.get(), STDOUT_FILENO);
    setup.dup_to(err->write.get(), STDERR_FILENO);
  }

  pid_t pid = 0;
  if (int rc = setup.spawn(command, pid); rc != 0) return failed(Failure::start, os_error_text(rc));
  ChildProcess child(pid);

  Exchange x;
  if (!command.quiet) {
    // The child's ends are closed here so that the reads see the end of the
    // output when the child exits.
    UniqueFd no_input;
    if (in) in->read.reset();
    out->write.reset();
    err->write.reset();
    x = exchange(in ? in->write : no_input, command.input.value_or(""), out->read, err->read, o.out, o.err);
  }
  // A child whose output can no longer be read is killed by `child`.
  if (x.read_error) return failed(Failure::wait, *x.read_error);
  auto status = child.wait();
  if (!status) return failed(Failure::wait, status.error());
  if (x.input_error) return failed(Failure::input, *x.input_error);
  if (WIFSIGNALED(*status)) o.signal = WTERMSIG(*status);
  if (WIFEXITED(*status)) o.exit_code = WEXITSTATUS(*status);
  return o;
}

} // namespace tindrell::tunnel
