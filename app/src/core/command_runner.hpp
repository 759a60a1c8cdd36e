// Starting other programs: by name or path, with an argument list and never a
// shell, so no text put into an argument can change what runs.
#pragma once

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
};

} // namespace tindrell::app
