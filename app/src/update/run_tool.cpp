/*
 * Fits the updater's options onto the shared ProgramRunner, which the caller passes in, and turns
 * its errno failures into error texts.
 */
#include "update/run_tool.hpp"

#include <system_error>

namespace tindrell::app {
namespace {

// Error output is a few lines at most; past this it is dropped.
constexpr std::size_t ERR_LIMIT = 65536;

// The errno becomes the system's wording, so ENOENT reads "No such file or directory".
Error system_text(const ProgramFailure &failure) { return fail(std::system_category().message(failure.err)); }

} // namespace

Result<ProgramResult> run_tool(ProgramRunner &runner, const std::string &program, const std::vector<std::string> &args,
                               const RunOptions &options) {
  ProgramSpec spec;
  spec.program = program;
  spec.args = args;
  spec.out = spec.err = options.capture ? ProgramOutput::capture : ProgramOutput::inherit;
  if (options.stdout_limit) spec.out_limit = static_cast<std::size_t>(*options.stdout_limit);
  spec.err_limit = ERR_LIMIT;
  auto r = runner.run(spec);
  if (!r) return system_text(r.error());
  // The result is passed on as it came; a program that ran but exited with an error is still a
  // value, for the caller to judge.
  return std::move(r).value();
}

Result<void> start_tool(ProgramRunner &runner, const std::string &program, const std::vector<std::string> &args) {
  auto started = runner.start(program, args);
  if (!started) return system_text(started.error());
  return {};
}

} // namespace tindrell::app
