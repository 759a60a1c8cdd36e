#include "core/command_runner.hpp"
#include "tindrell/os_error.hpp"
#include "tindrell/program.hpp"

namespace tindrell::app {

Result<CommandOutput> ProcessRunner::run(const std::string &program, const std::vector<std::string> &args) {
  ProgramSpec spec;
  spec.program = program;
  spec.args = args;
  auto r = run_program(spec);
  if (!r) return fail(program + ": " + os_error_text(r.error().err));
  return CommandOutput{r->signal ? 128 + r->signal : r->exit_code, std::move(r->out), std::move(r->err)};
}

} // namespace tindrell::app
