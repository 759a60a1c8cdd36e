/*
 * Turns a tool name and its arguments into a time-limited ProgramSpec, runs that through the
 * caller's ProgramRunner and reduces the outcome to text. run_command and run_quiet both build
 * their spec with tool_spec, so the default limit is chosen in one place; the first reports a
 * failure, the second drops it.
 */
#include "tunnel/commands.hpp"

#include "tindrell/os_error.hpp"
#include "tunnel/text.hpp"

namespace tindrell::tunnel {

std::chrono::milliseconds tool_time_limit(std::string_view program) {
  return program == "networksetup" ? SLOW_TOOL_TIME_LIMIT : TOOL_TIME_LIMIT;
}

ProgramSpec tool_spec(const std::string &program, const std::vector<std::string> &args,
                      std::optional<std::string> input, std::optional<std::chrono::milliseconds> time_limit) {
  ProgramSpec spec;
  spec.program = program;
  spec.args = args;
  if (input) spec.input = ProgramInput::Bytes{std::move(*input)};
  spec.time_limit = time_limit.value_or(tool_time_limit(program));
  return spec;
}

std::string duration_text(std::chrono::milliseconds limit) {
  // 20000 ms gives "20 s" and 1500 ms gives "1500 ms"; zero counts as whole seconds.
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

Result<std::string> run_command(ProgramRunner &runner, const std::string &program, const std::vector<std::string> &args,
                                std::optional<std::chrono::milliseconds> time_limit) {
  const ProgramSpec spec = tool_spec(program, args, std::nullopt, time_limit);
  auto o = runner.run(spec);
  if (!o) return fail(program + ": " + os_error_text(o.error().err));
  if (o->timed_out || o->signal != 0 || o->exit_code != 0) {
    std::string text = program + " ";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) text += ' ';
      text += args[i];
    }
    // Tested before the error output is used, so a killed tool is reported by its limit, whatever
    // it wrote. The dereference holds because tool_spec fills time_limit in each case.
    if (o->timed_out) return fail(text + ": timed out after " + duration_text(*spec.time_limit));
    return fail(text + ": " + std::string(trim(lossy_utf8(o->err))));
  }
  return lossy_utf8(o->out);
}

void run_quiet(ProgramRunner &runner, const std::string &program, const std::vector<std::string> &args) {
  ProgramSpec spec = tool_spec(program, args);
  spec.input = ProgramInput::Inherit{};
  spec.out = spec.err = ProgramOutput::discard;
  (void)runner.run(spec);
}

} // namespace tindrell::tunnel
