// External programs: the service changes the system's network configuration
// only through command-line tools, started by name with an argument list and
// never through a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tindrell/program_runner.hpp"
#include "tindrell/result.hpp"

namespace tindrell::tunnel {

// No tool runs unbounded: one that hangs (a wedged configuration daemon
// behind it, a lookup that never returns) would hold every step behind it,
// and the service with it. Killed at its limit, it fails its step.
inline constexpr std::chrono::milliseconds TOOL_TIME_LIMIT{10'000};
// `networksetup` waits on the system configuration daemon, which takes
// seconds per call on a busy machine.
inline constexpr std::chrono::milliseconds SLOW_TOOL_TIME_LIMIT{20'000};

// The limit a tool runs under unless its caller names another.
std::chrono::milliseconds tool_time_limit(std::string_view program);

// A tool as the service runs it: found through the executable path, `input`
// fed to standard input through a pipe (none: /dev/null), both outputs
// captured, killed when still running after `time_limit` (by default its
// `tool_time_limit`).
ProgramSpec tool_spec(const std::string &program, const std::vector<std::string> &args,
                      std::optional<std::string> input = std::nullopt,
                      std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// "{n} s" for whole seconds, else "{n} ms".
std::string duration_text(std::chrono::milliseconds limit);

// Standard output as UTF-8 (invalid bytes replaced), or "{program}: {error}"
// when it cannot be started or waited for, or "{program} {args}: {stderr}"
// with the trimmed error output when it does not exit with status 0.
// A program still running at its limit is killed and fails with
// "{program} {args}: timed out after {limit}".
Result<std::string> run_command(ProgramRunner &runner, const std::string &program, const std::vector<std::string> &args,
                                std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// For steps whose failure changes nothing for the caller: every failure is
// ignored, a time-out included. Standard input is inherited and the output
// discarded.
void run_quiet(ProgramRunner &runner, const std::string &program, const std::vector<std::string> &args);

} // namespace tindrell::tunnel
