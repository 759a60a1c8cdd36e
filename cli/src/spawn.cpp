// SpawnRunner: the client's commands handed to the shared program runner.
#include "system.hpp"
#include "tindrell/os_error.hpp"
#include "tindrell/program.hpp"

namespace tindrell::cli {
namespace {

// Joins with single blanks and no quoting, so {"stty", "-echo"} reads `stty -echo` and an argument
// that itself holds a blank looks like two; fit for an error message, not for running again.
std::string describe(const Command &command) {
  std::string text;
  for (const std::string &arg : command.argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

ProgramOutput output_of(Command::Output how) {
  switch (how) {
  case Command::Output::Capture: return ProgramOutput::capture;
  case Command::Output::Discard: return ProgramOutput::discard;
  case Command::Output::Inherit: break;
  }
  return ProgramOutput::inherit;
}

} // namespace

Result<CommandOutcome> SpawnRunner::run(const Command &command) {
  // Reading `argv[0]` and starting the rest at `begin() + 1` both need at least one element.
  if (command.argv.empty()) return fail("no program given");
  ProgramSpec spec;
  spec.program = command.argv[0];
  spec.args.assign(command.argv.begin() + 1, command.argv.end());
  // A negative descriptor stands for the client's own standard input.
  if (command.stdin_fd >= 0) {
    spec.input = ProgramInput::Fd{command.stdin_fd};
  } else {
    spec.input = ProgramInput::Inherit{};
  }
  spec.out = output_of(command.out);
  spec.err = output_of(command.err);

  auto r = run_program(spec);
  if (!r) return fail(describe(command) + ": " + os_error_text(r.error().err));
  CommandOutcome outcome;
  // After a signal there is no exit code to report, so `exit_status` is left as it was
  // constructed. A non-zero exit code is still a successful run here.
  if (r->signal == 0) outcome.exit_status = r->exit_code;
  outcome.out = std::move(r->out);
  return outcome;
}

} // namespace tindrell::cli
