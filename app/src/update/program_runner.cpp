/*
 * Runs programs for the updater by turning RunOptions into a ProgramSpec and the library's result
 * or errno failure into this namespace's own types.
 */
#include "update/program_runner.hpp"

#include <system_error>

#include "tindrell/program.hpp"

namespace tindrell::app {
namespace {

// Error output is a few lines at most; past this it is dropped.
constexpr std::size_t ERR_LIMIT = 65536;

Error system_text(const ProgramFailure &failure) { return fail(std::system_category().message(failure.err)); }

} // namespace

Result<ProgramOutput> PosixProgramRunner::run(const std::string &program, const std::vector<std::string> &args,
                                              const RunOptions &options) {
  ProgramSpec spec;
  spec.program = program;
  spec.args = args;
  // The qualifier is needed: plain ProgramOutput here is the result struct of this namespace,
  // which has no such constants.
  spec.out = spec.err = options.capture ? tindrell::ProgramOutput::capture : tindrell::ProgramOutput::inherit;
  if (options.stdout_limit) spec.out_limit = static_cast<std::size_t>(*options.stdout_limit);
  spec.err_limit = ERR_LIMIT;
  auto r = run_program(spec);
  if (!r) return system_text(r.error());
  // A signal leaves no exit code, so -1 keeps a killed program from passing for one that ended
  // with 0.
  return ProgramOutput{r->signal ? -1 : r->exit_code, std::move(r->out), std::move(r->err), r->out_overflow};
}

Result<void> PosixProgramRunner::start(const std::string &program, const std::vector<std::string> &args) {
  auto started = start_program(program, args);
  if (!started) return system_text(started.error());
  return {};
}

} // namespace tindrell::app
