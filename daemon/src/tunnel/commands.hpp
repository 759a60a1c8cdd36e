// External programs: the service changes the system's network configuration
// only through command-line tools, started by name with an argument list and
// never through a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tindrell/program_runner.hpp"
#include "tindrell/result.hpp"

namespace tindrell::tunnel {

// A tool as the service runs it: found through the executable path, `input`
// fed to standard input through a pipe (none: /dev/null), both outputs
// captured, killed when still running after `time_limit`.
ProgramSpec tool_spec(const std::string &program, const std::vector<std::string> &args,
                      std::optional<std::string> input = std::nullopt,
                      std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Standard output as UTF-8 (invalid bytes replaced), or "{program}: {error}"
// when it cannot be started or waited for, or "{program} {args}: {stderr}"
// with the trimmed error output when it does not exit with status 0.
// With a time limit, a program still running then is killed and fails with
// "{program} {args}: did not finish within {n} ms".
Result<std::string> run_command(ProgramRunner &runner, const std::string &program, const std::vector<std::string> &args,
                                std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// For steps whose failure changes nothing for the caller: every failure is
// ignored. Standard input is inherited and the output discarded.
void run_quiet(ProgramRunner &runner, const std::string &program, const std::vector<std::string> &args);

} // namespace tindrell::tunnel
