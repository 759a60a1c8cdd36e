// The one seam through which every program starts another: the service its
// network tools, the client its helpers, the app its dialogs and updater.
// A signal that ended a program is `ProgramResult::signal`, for everyone.
#pragma once

#include <string>
#include <vector>

#include "tindrell/program.hpp"
#include "tindrell/result.hpp"

namespace tindrell {

class ProgramRunner {
public:
  virtual ~ProgramRunner() = default;
  // Runs the program and waits for its end, as `run_program` does.
  virtual Result<ProgramResult, ProgramFailure> run(const ProgramSpec &spec) = 0;
  // Starts it and leaves it running, as `start_program` does.
  virtual Result<void, ProgramFailure> start(const std::string &program, const std::vector<std::string> &args) = 0;
};

// The real thing: the shared program runner, no shell.
class SystemProgramRunner final : public ProgramRunner {
public:
  Result<ProgramResult, ProgramFailure> run(const ProgramSpec &spec) override { return run_program(spec); }
  Result<void, ProgramFailure> start(const std::string &program, const std::vector<std::string> &args) override {
    return start_program(program, args);
  }
};

// The program and its arguments joined by blanks, as logs and tests show it.
inline std::string command_line(const std::string &program, const std::vector<std::string> &args) {
  std::string line = program;
  for (const std::string &arg : args)
    line += " " + arg;
  return line;
}

} // namespace tindrell
