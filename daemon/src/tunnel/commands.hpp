// External programs: the service changes the system's network configuration
// only through command-line tools, started by name with an argument list and
// never through a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tindrell/result.hpp"

namespace tindrell::tunnel {

struct Command {
  std::string program; // found through the executable path
  std::vector<std::string> args;
  // Fed to standard input through a pipe; none: standard input is /dev/null.
  std::optional<std::string> input;
  // Standard input inherited, output discarded rather than captured.
  bool quiet = false;
  // Killed when still running after this long; none: waited for to its end.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
};

struct CommandOutcome {
  enum class Failure { none, start, input, wait };
  Failure failure = Failure::none;
  std::string error; // the system's error text when `failure` is not none
  std::string out;   // captured standard output (raw bytes)
  std::string err;   // captured standard error (raw bytes)
  int exit_code = 0;
  int signal = 0;         // the signal that ended the program, 0 when it exited
  bool timed_out = false; // killed at its time limit
  bool succeeded() const { return failure == Failure::none && signal == 0 && exit_code == 0; }
};

// Starts one program and waits for it. Tests hand in a runner of their own or
// put fake programs first on the executable path.
class CommandRunner {
public:
  virtual ~CommandRunner() = default;
  virtual CommandOutcome run(const Command &command) = 0;
};

// Standard output as UTF-8 (invalid bytes replaced), or "{program}: {error}"
// when it cannot be started or waited for, or "{program} {args}: {stderr}"
// with the trimmed error output when it does not exit with status 0.
// With a time limit, a program still running then is killed and fails with
// "{program} {args}: did not finish within {n} ms".
Result<std::string> run_command(CommandRunner &runner, const std::string &program, const std::vector<std::string> &args,
                                std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// For steps whose failure changes nothing for the caller: every failure is
// ignored.
void run_quiet(CommandRunner &runner, const std::string &program, const std::vector<std::string> &args);

} // namespace tindrell::tunnel
