// The status command with the watch flag: ask once a second, print changes.
#pragma once

#include "cli_error.hpp"
#include "context.hpp"
#include "tindrell/messages.hpp"

namespace tindrell::cli {

// Same state and, for connected, same relay, country and city; for error,
// same message.
bool status_equal(const Tunnel &a, const Tunnel &b);

// Runs until a request fails, which ends it with that error.
Outcome run_watch(Session &session);

} // namespace tindrell::cli
