// Starting the external programs of the updater (curl, ditto, open): an
// argument list and never a shell, so no downloaded or user-chosen text can
// change what runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tindrell/program_runner.hpp"
#include "tindrell/result.hpp"

namespace tindrell::app {

struct RunOptions {
  // Without capture the program writes where the app writes.
  bool capture = true;
  // Standard output is read up to one byte past this, then the program is
  // killed: a server that announces no size cannot make us hold more.
  std::optional<std::uint64_t> stdout_limit;
};

// Runs with empty standard input and waits for the end. Fails with the
// system's text only when the program cannot be started or waited for.
Result<ProgramResult> run_tool(ProgramRunner &runner, const std::string &program, const std::vector<std::string> &args,
                               const RunOptions &options);
// Starts without waiting; nothing is captured.
Result<void> start_tool(ProgramRunner &runner, const std::string &program, const std::vector<std::string> &args);

} // namespace tindrell::app
