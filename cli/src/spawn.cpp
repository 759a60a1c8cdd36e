// SpawnRunner: one child process, its pipes and its reaping.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system.hpp"
#include "tindrell/client.hpp"

extern char **environ;

namespace tindrell::cli {
namespace {

class Pipe {
public:
  Pipe() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    for (int fd : fds_)
      if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_at(0); }
  void close_write() { close_at(1); }

private:
  void close_at(int i) {
    if (fds_[i] >= 0) ::close(fds_[i]);
    fds_[i] = -1;
  }
  int fds_[2];
};

class FileActions {
public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions &) = delete;
  FileActions &operator=(const FileActions &) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t *get() { return &actions_; }

private:
  posix_spawn_file_actions_t actions_;
  bool ok_;
};

// Reaps the child on every path, so no zombie outlives the call.
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) (void)wait();
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  Result<int> wait() {
    int status = 0;
    pid_t pid = pid_;
    pid_ = -1;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(os_error_text(errno));
    }
    return status;
  }

private:
  pid_t pid_;
};

std::string describe(const Command &command) {
  std::string text;
  for (const std::string &arg : command.argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

} // namespace

Result<CommandOutcome> SpawnRunner::run(const Command &command) {
  if (command.argv.empty()) return fail("no program given");
  auto failure = [&](int err) { return fail(describe(command) + ": " + os_error_text(err)); };
  FileActions actions;
  if (!actions.ok()) return failure(ENOMEM);
  const bool capture_out = command.out == Command::Output::Capture;
  std::optional<Pipe> capture;
  if (capture_out) {
    capture.emplace();
    if (!capture->ok()) return failure(errno);
  }

  int err = 0;
  if (command.stdin_fd >= 0) err = ::posix_spawn_file_actions_adddup2(actions.get(), command.stdin_fd, 0);
  if (capture_out && err == 0) {
    err = ::posix_spawn_file_actions_adddup2(actions.get(), capture->write_end(), 1);
  } else if (command.out == Command::Output::Discard && err == 0) {
    err = ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (command.err == Command::Output::Discard && err == 0)
    err = ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  if (err != 0) return failure(err);

  std::vector<char *> argv;
  for (const std::string &arg : command.argv)
    argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  err = ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
  if (err != 0) return failure(err);
  Child child(pid);

  CommandOutcome outcome;
  if (capture_out) {
    capture->close_write();
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(capture->read_end(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failure(errno);
      }
      if (n == 0) break;
      outcome.out.append(buf, static_cast<std::size_t>(n));
    }
  }
  auto status = child.wait();
  if (!status) return fail(describe(command) + ": " + status.error());
  if (WIFEXITED(status.value())) outcome.exit_status = WEXITSTATUS(status.value());
  return outcome;
}

} // namespace tindrell::cli
