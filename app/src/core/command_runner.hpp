// Starting other programs: by name or path, with an argument list and never a
// shell, so no text put into an argument can change what runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tindrell/result.hpp"

namespace tindrell::app {

struct CommandOutput {
  int exit_status = 0; // 128 + the signal number when a signal ended it
  std::string stdout_text;
  std::string stderr_text;
  bool operator==(const CommandOutput &) const = default;
};

class CommandRunner {
public:
  virtual ~CommandRunner() = default;
  // Runs `program` (looked up on PATH unless it holds a "/") with `args`,
  // standard input empty, both outputs captured, and waits for it. A failure
  // means it could not be started.
  virtual Result<CommandOutput> run(const std::string &program, const std::vector<std::string> &args) = 0;
};

// The real thing: the shared program runner.
class ProcessRunner final : public CommandRunner {
public:
  Result<CommandOutput> run(const std::string &program, const std::vector<std::string> &args) override;

  // For quitting: ends every program still running (a dialog or password
  // prompt nobody has answered yet, which would otherwise stay on screen and
  // act on its answer after the app is gone) and starts none after. Returns
  // once they have ended, or were killed outright after `patience`.
  void end_all(std::chrono::milliseconds patience = std::chrono::seconds(2));

private:
  std::mutex mutex_;
  std::condition_variable ended_one_;
  std::set<int> running_;
  bool ending_ = false;
};

} // namespace tindrell::app
