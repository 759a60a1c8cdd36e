// Logging in: the account number from the command line or from a prompt.
#pragma once

#include <string_view>
#include <vector>

#include "cli_error.hpp"
#include "context.hpp"

namespace tindrell::cli {

// Asks for the number on standard input; without echo on a terminal.
Outcome login_prompt(Session &session);

// The words joined without separator, so "1234 5678 ..." and "1234-5678-..." both work.
Outcome login_with_words(Session &session, const std::vector<std::string> &words);

// Keeps the ASCII digits of `text`; exactly 16 are sent to the service.
Outcome login_with_number(Session &session, std::string_view text);

// Runs `stty echo` or `stty -echo` with the terminal on `fd` as its standard
// input; the outcome is ignored.
void set_terminal_echo(ProgramRunner &runner, int fd, bool on);

} // namespace tindrell::cli
