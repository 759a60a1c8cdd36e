#include <csignal>

#include "core/command_runner.hpp"
#include "tindrell/os_error.hpp"
#include "tindrell/program.hpp"

namespace tindrell::app {

Result<CommandOutput> ProcessRunner::run(const std::string &program, const std::vector<std::string> &args) {
  {
    std::lock_guard lock(mutex_);
    if (ending_) return fail(program + ": not started, the app is quitting");
  }
  ProgramSpec spec;
  spec.program = program;
  spec.args = args;
  int child = -1;
  // A program that starts while end_all runs is ended at once.
  spec.started = [this, &child](int pid) {
    std::lock_guard lock(mutex_);
    child = pid;
    if (ending_) {
      ::kill(pid, SIGTERM);
    } else {
      running_.insert(pid);
    }
  };
  auto r = run_program(spec);
  if (child > 0) {
    std::lock_guard lock(mutex_);
    running_.erase(child);
    ended_one_.notify_all();
  }
  if (!r) return fail(program + ": " + os_error_text(r.error().err));
  return CommandOutput{r->signal ? 128 + r->signal : r->exit_code, std::move(r->out), std::move(r->err)};
}

// Between a program's reaping and its removal from `running_` its id could
// in principle be taken by a new process; the window is a few instructions
// long, far shorter than the time the system takes to hand out every id.
void ProcessRunner::end_all(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  ending_ = true;
  for (int pid : running_)
    ::kill(pid, SIGTERM);
  if (ended_one_.wait_for(lock, patience, [this] { return running_.empty(); })) return;
  for (int pid : running_)
    ::kill(pid, SIGKILL);
}

} // namespace tindrell::app
