// The service's state file as `unblock` edits it while the service is down.
#pragma once

#include <string>
#include <string_view>

#include "tindrell/json.hpp"
#include "tindrell/result.hpp"

namespace tindrell::cli {

// The value as the service writes its file: pretty, two-space indent, no line
// feed at the end; object keys in sorted order at every level.
std::string write_sorted(const json::Value &value);

// Sets `should_connect` and `protected` to false and `pf_token` to null,
// keeping every other key and value, so that the service does not load its
// block rules again when it starts. A missing file is left missing. The file
// is replaced whole (same owner and mode) through a flushed temporary file in
// its folder, so that a crash leaves the old or the new record, never a part.
Result<void> release_kill_switch_hold(const std::string &path);

} // namespace tindrell::cli
