#include "tunnel/commands.hpp"

#include "tindrell/os_error.hpp"
#include "tunnel/text.hpp"

namespace tindrell::tunnel {

ProgramSpec tool_spec(const std::string &program, const std::vector<std::string> &args,
                      std::optional<std::string> input, std::optional<std::chrono::milliseconds> time_limit) {
  ProgramSpec spec;
  spec.program = program;
  spec.args = args;
  if (input) spec.input = ProgramInput::Bytes{std::move(*input)};
  spec.time_limit = time_limit;
  return spec;
}

Result<std::string> run_command(ProgramRunner &runner, const std::string &program, const std::vector<std::string> &args,
                                std::optional<std::chrono::milliseconds> time_limit) {
  auto o = runner.run(tool_spec(program, args, std::nullopt, time_limit));
  if (!o) return fail(program + ": " + os_error_text(o.error().err));
  if (o->timed_out || o->signal != 0 || o->exit_code != 0) {
    std::string text = program + " ";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) text += ' ';
      text += args[i];
    }
    if (o->timed_out && time_limit)
      return fail(text + ": did not finish within " + std::to_string(time_limit->count()) + " ms");
    return fail(text + ": " + std::string(trim(lossy_utf8(o->err))));
  }
  return lossy_utf8(o->out);
}

void run_quiet(ProgramRunner &runner, const std::string &program, const std::vector<std::string> &args) {
  ProgramSpec spec;
  spec.program = program;
  spec.args = args;
  spec.input = ProgramInput::Inherit{};
  spec.out = spec.err = ProgramOutput::discard;
  (void)runner.run(spec);
}

} // namespace tindrell::tunnel
