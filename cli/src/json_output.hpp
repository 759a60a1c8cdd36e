// The status and its parts as JSON for scripts: pretty (two-space indent) for
// one answer, compact for the lines of watch mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tindrell/messages.hpp"

namespace tindrell::cli {

std::string status_json(const Status &status, bool pretty);
std::string countries_json(const std::vector<Country> &countries);
std::string account_json(const std::optional<Account> &account);

} // namespace tindrell::cli
