#include "core/quitting_runner.hpp"

#include <cerrno>
#include <csignal>

namespace tindrell::app {

Result<ProgramResult, ProgramFailure> QuittingRunner::run(const ProgramSpec &spec) {
  {
    std::lock_guard lock(mutex_);
    if (ending_) return ProgramFailure{ProgramFailure::Step::start, ECANCELED};
  }
  ProgramSpec watched = spec;
  int child = -1;
  // A program that starts while end_all runs is ended at once.
  watched.started = [this, &child, told = spec.started](int pid) {
    {
      std::lock_guard lock(mutex_);
      child = pid;
      if (ending_) {
        ::kill(pid, SIGTERM);
      } else {
        running_.insert(pid);
      }
    }
    if (told) told(pid);
  };
  auto r = inner_.run(watched);
  if (child > 0) {
    std::lock_guard lock(mutex_);
    running_.erase(child);
    ended_one_.notify_all();
  }
  return r;
}

Result<void, ProgramFailure> QuittingRunner::start(const std::string &program, const std::vector<std::string> &args) {
  {
    std::lock_guard lock(mutex_);
    if (ending_) return ProgramFailure{ProgramFailure::Step::start, ECANCELED};
  }
  return inner_.start(program, args);
}

// Between a program's reaping and its removal from `running_` its id could
// in principle be taken by a new process; the window is a few instructions
// long, far shorter than the time the system takes to hand out every id.
void QuittingRunner::end_all(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  ending_ = true;
  for (int pid : running_)
    ::kill(pid, SIGTERM);
  if (ended_one_.wait_for(lock, patience, [this] { return running_.empty(); })) return;
  for (int pid : running_)
    ::kill(pid, SIGKILL);
}

} // namespace tindrell::app
