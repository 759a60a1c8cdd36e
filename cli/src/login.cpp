#include "login.hpp"

#include <optional>

#include "line_reader.hpp"
#include "service.hpp"

namespace tindrell::cli {

void set_terminal_echo(ProgramRunner &runner, int fd, bool on) {
  ProgramSpec stty;
  stty.program = "stty";
  stty.args = {on ? "echo" : "-echo"};
  stty.input = ProgramInput::Fd{fd};
  stty.out = stty.err = ProgramOutput::inherit;
  (void)runner.run(stty);
}

Outcome login_prompt(Session &session) {
  const int in = session.console.in_fd;
  Terminal &terminal = session.system.terminal;
  const bool on_terminal = terminal.is_terminal(in);

  std::optional<SignalCatcher> catcher;
  if (on_terminal) {
    // Caught before echo goes off, so that an interrupted prompt can switch
    // it back on instead of leaving the user's shell without echo.
    catcher.emplace();
    session.err() << "Account number: " << std::flush;
    terminal.set_echo(in, false);
  }
  auto read = read_line(in, catcher ? catcher->wake_fd() : -1);
  if (on_terminal) {
    terminal.set_echo(in, true);
    session.err() << '\n' << std::flush;
  }
  if (catcher) {
    // Also a signal that came while echo was being switched back on: the
    // user asked to stop, so the login is not sent.
    int signal = read && read->interrupted != 0 ? read->interrupted : catcher->pending();
    if (signal != 0) catcher->resend(signal);
    catcher.reset();
  }
  if (!read) return usage_error(read.error());
  return login_with_number(session, read->line);
}

Outcome login_with_words(Session &session, const std::vector<std::string> &words) {
  std::string joined;
  for (const std::string &w : words)
    joined += w;
  return login_with_number(session, joined);
}

Outcome login_with_number(Session &session, std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() != 16) return usage_error("An account number is 16 digits.");
  auto status = daemon_request(session, Request::Login{digits});
  if (!status) return status.error();
  print_status(session, status.value());
  return {};
}

} // namespace tindrell::cli
