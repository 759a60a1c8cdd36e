// The stored login as the request handlers, the refresh and the connect
// sequence need it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "main/state.hpp"
#include "tindrell/messages.hpp"
#include "tindrell/result.hpp"

namespace tindrell::daemon {

// Why a connect with an expired account stops before any relay is tried.
inline constexpr const char *NO_TIME_LEFT_TEXT = "No time left on this account. Add time to your account to connect.";

// The stored account number, or "Log in first.".
Result<std::string> require_login(const DaemonState &state);

// What status answers report about the account: none when no account number
// is stored; else the last four characters of the number (all of it when
// shorter), the whole days from `now` to `expires` (0 when not positive) and
// the given flag. Times are Unix seconds.
std::optional<Account> account_summary(const DaemonState &state, std::uint64_t expires, bool active, std::uint64_t now);

} // namespace tindrell::daemon
