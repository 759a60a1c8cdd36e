/*
 * Turns a `Command` into the spec the shared program runner takes, and its result back into a
 * `CommandOutcome`. `failure` is set just when the program could not be started, fed or waited
 * for; a non-zero exit, a signal or a timeout is reported in its own field.
 */
#include "tunnel/spawn_runner.hpp"

#include "tindrell/os_error.hpp"
#include "tindrell/program.hpp"

namespace tindrell::tunnel {
namespace {

CommandOutcome::Failure failure_of(ProgramFailure::Step step) {
  switch (step) {
  case ProgramFailure::Step::start: return CommandOutcome::Failure::start;
  case ProgramFailure::Step::input: return CommandOutcome::Failure::input;
  case ProgramFailure::Step::wait: break;
  }
  return CommandOutcome::Failure::wait;
}

} // namespace

CommandOutcome SpawnRunner::run(const Command &command) {
  ProgramSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  // Quiet wins over input: bytes given with a quiet command are not sent.
  if (command.quiet) {
    spec.input = ProgramInput::Inherit{};
    spec.out = spec.err = ProgramOutput::discard;
  } else if (command.input) {
    spec.input = ProgramInput::Bytes{*command.input};
  }

  spec.time_limit = command.time_limit;

  CommandOutcome o;
  auto r = run_program(spec);
  if (!r) {
    o.failure = failure_of(r.error().step);
    o.error = os_error_text(r.error().err);
    return o;
  }
  o.out = std::move(r->out);
  o.err = std::move(r->err);
  o.exit_code = r->exit_code;
  o.signal = r->signal;
  o.timed_out = r->timed_out;
  return o;
}

} // namespace tindrell::tunnel
