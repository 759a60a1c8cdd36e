/*
 * Runs one invocation from arguments to exit code. It fills a Session with the terminal and colour
 * choices, scans the arguments, dispatches the words and flushes standard output. Each failure
 * goes through report, which writes to standard error and turns the error's kind into the exit
 * code.
 */
#include "cli.hpp"

#include "arguments.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "text.hpp"

namespace tindrell::cli {
namespace {

int report(const Session &session, const CliError &error) {
  // Error texts carry the service's and the control plane's words.
  std::string message = session.err_is_terminal ? terminal_safe(error.message, true) : error.message;
  session.err() << "tindrell: " << message << '\n';
  if (error.kind == CliError::Kind::Usage) session.err() << "Run `tindrell help` for usage.\n";
  session.err().flush();
  return exit_code(error.kind);
}

} // namespace

int cli_main(const std::vector<std::string> &args, const Console &console, System &system) {
  Session session{console, system};
  session.out_is_terminal = system.terminal.is_terminal(1);
  session.err_is_terminal = system.terminal.is_terminal(2);
  session.colour = session.out_is_terminal && !system.environment.get("NO_COLOR");

  auto line = scan_arguments(args);
  if (!line) return report(session, line.error());
  session.json = line.value().json;
  session.watch = line.value().watch;

  Outcome outcome = dispatch_cli_command(session, line.value().words);
  // Flushed even after a failed command, so text it already wrote still comes out; the command's
  // own error then takes precedence over a write error.
  Outcome written = flush_output(session);
  if (!outcome) return report(session, outcome.error());
  if (!written) return report(session, written.error());
  return 0;
}

} // namespace tindrell::cli
