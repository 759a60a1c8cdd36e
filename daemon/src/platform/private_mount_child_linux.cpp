/*
 * Forks a child that enters its own mount namespace, binds the private folder over the mount point
 * and executes the program. Two pipes lead back to the parent: one carries the program's output,
 * the other names a setup step that failed. The parent blocks on the report pipe, whose last write
 * end closes when exec succeeds, so end of file without a report counts as started. The argument
 * and environment arrays are built before the fork, so the child need not allocate.
 */
#include "platform/private_mount_child.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "tindrell/os_error.hpp"

extern char **environ;

namespace tindrell::platform {
namespace {

// Crosses the report pipe as a plain int, which step_text puts into words in the parent.
enum Step : int { DUP = 1, UNSHARE, MAKE_PRIVATE, BIND, DEATH_SIGNAL, EXEC };

const char *step_text(int step) {
  switch (step) {
  case DUP: return "redirecting output";
  case UNSHARE: return "unshare";
  case MAKE_PRIVATE: return "making mounts private";
  case BIND: return "bind mount";
  case DEATH_SIGNAL: return "parent death signal";
  default: return "exec";
  }
}

// The result points into the strings of `texts`, which must outlive it unchanged; execve finds the
// end by the closing null.
std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (auto &t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Between fork and exec only async-signal-safe calls: plain system calls.
[[noreturn]] void child_main(const ChildSpec &spec, char *const *argv, char *const *envp, int output, int null_fd,
                             int report, pid_t parent) {
  // Step and errno go in one small write, which a pipe keeps whole. _exit skips the exit handlers
  // and stdio buffers inherited from the parent.
  auto die = [report](int step) {
    std::array<int, 2> what{step, errno};
    (void)!::write(report, what.data(), sizeof what);
    ::_exit(127);
  };
  if (::dup2(null_fd, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) die(DUP);
  // Blocked and ignored signals survive exec; with SIGTERM still blocked, the death signal set
  // below would only stay pending.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (::unshare(CLONE_NEWNS) != 0) die(UNSHARE);
  // One-way: the bind mount below stays in here, while the machine's own
  // unmounts still reach in (a private copy would keep an unmounted disk
  // mounted and busy in here for the tunnel's whole life).
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) die(MAKE_PRIVATE);
  if (::mount(spec.private_dir.c_str(), spec.mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) die(BIND);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) die(DEATH_SIGNAL);
  // A parent that ended before the prctl triggers no signal, so its id from before the fork is
  // compared.
  if (::getppid() != parent) ::_exit(1);
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(spec.program.c_str(), argv, envp);
  // Reached only if execve failed; the report pipe was marked close-on-exec, not closed, so it
  // still works here.
  die(EXEC);
  ::_exit(127);
}

} // namespace

Result<StartedChild> start_in_private_mount(const ChildSpec &spec) {
  std::vector<std::string> args = spec.args;
  std::vector<std::string> env = spec.env;
  auto argv = pointers(args);
  auto envp = pointers(env);

  int out[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe: " + os_error_text(errno));
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("pipe: " + os_error_text(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail("/dev/null: " + os_error_text(errno));

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork: " + os_error_text(errno));
  if (pid == 0) child_main(spec, argv.data(), envp.data(), out_write.get(), null_fd.get(), report_write.get(), parent);

  // While the parent held its own write ends, neither pipe would reach end of file.
  report_write.reset();
  out_write.reset();
  std::array<int, 2> what{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), what.data(), sizeof what);
  } while (n < 0 && errno == EINTR);
  // A full report means the child is exiting; it is reaped here because the caller never learns
  // its pid.
  if (n == static_cast<ssize_t>(sizeof what)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(spec.program + ": " + step_text(what[0]) + ": " + os_error_text(what[1]));
  }
  return StartedChild{pid, std::move(out_read)};
}

std::vector<std::string> environment_with(const std::vector<std::string> &overrides) {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto &o : overrides) {
      // The key keeps its "=", so an override "PATH=/bin" replaces "PATH=/usr/bin" but not
      // "PATHS=x".
      auto key = std::string_view(o).substr(0, o.find('=') + 1);
      if (entry.starts_with(key)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

} // namespace tindrell::platform
