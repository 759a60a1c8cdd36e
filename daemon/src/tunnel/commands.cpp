#include "tunnel/commands.hpp"

#include "tunnel/text.hpp"

namespace tindrell::tunnel {

Result<std::string> run_command(CommandRunner &runner, const std::string &program, const std::vector<std::string> &args,
                                std::optional<std::chrono::milliseconds> time_limit) {
  CommandOutcome o = runner.run(Command{program, args, std::nullopt, false, time_limit});
  if (o.failure != CommandOutcome::Failure::none) return fail(program + ": " + o.error);
  if (o.timed_out || o.signal != 0 || o.exit_code != 0) {
    std::string text = program + " ";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) text += ' ';
      text += args[i];
    }
    if (o.timed_out && time_limit)
      return fail(text + ": did not finish within " + std::to_string(time_limit->count()) + " ms");
    return fail(text + ": " + std::string(trim(lossy_utf8(o.err))));
  }
  return lossy_utf8(o.out);
}

void run_quiet(CommandRunner &runner, const std::string &program, const std::vector<std::string> &args) {
  (void)runner.run(Command{program, args, std::nullopt, true});
}

} // namespace tindrell::tunnel
