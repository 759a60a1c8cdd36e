// The commands of the client and the table that picks one from the words.
#pragma once

#include <string>
#include <vector>

#include "cli_error.hpp"
#include "context.hpp"

namespace tindrell::cli {

extern const char *const HELP_TEXT;

Outcome dispatch_cli_command(Session &session, const std::vector<std::string> &words);

Outcome run_status(Session &session);
Outcome run_connect(Session &session, const std::vector<std::string> &location);
Outcome run_disconnect(Session &session);
Outcome run_locations(Session &session);
Outcome run_logout(Session &session);
Outcome run_account(Session &session);
Outcome run_set(Session &session, const std::string &setting, const std::string &value);

} // namespace tindrell::cli
