// The service's state file as `unblock` edits it while the service is down.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tindrell/json.hpp"
#include "tindrell/result.hpp"

namespace tindrell::cli {

// The value through the writer the service writes its file with: pretty,
// two-space indent, no line feed at the end. Object keys come in sorted order
// at every level, where the service writes its own fixed order; it reads
// either.
std::string write_sorted(const json::Value &value);

// Sets `should_connect` and `protected` to false, `pf_token` to null and an
// existing `pf_tokens` to an empty list, keeping every other key and value,
// so that the service does not load its block rules again when it starts.
// Every packet-filter enable reference on record (`pf_token` and the
// `pf_tokens` list) goes to `release` once the file no longer lists it; a
// failed write gives back none that is still listed. A missing file is left
// missing. The file is replaced whole (same owner and mode) through a
// flushed temporary file in its folder, so that a crash leaves the old or
// the new record, never a part.
//
// Each well-formed `dns_backup` entry (service name, its own servers) is
// given to `put_back` after the tokens; an entry it reports as done leaves
// the list, the others and any entry of another shape stay on record.
using TokenRelease = std::function<void(const std::string &token)>;
using DnsPutBack = std::function<bool(const std::string &service, const std::vector<std::string> &servers)>;
Result<void> release_kill_switch_hold(const std::string &path, const TokenRelease &release = {},
                                      const DnsPutBack &put_back = {});

} // namespace tindrell::cli
