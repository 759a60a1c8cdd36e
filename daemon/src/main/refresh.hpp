// Keeping the account, the relay list and the countries fresh from the
// control plane. Everything here runs with the state lock held, but the
// calls of a `RefreshCall`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "main/clock.hpp"
#include "main/state.hpp"
#include "tindrell/messages.hpp"
#include "tindrell/result.hpp"

namespace tindrell::daemon {

// Fetches the account (its expiry and active flag are saved), and for an
// active account the relay list, which replaces the countries and both
// copies of the relays. An inactive account empties the countries and keeps
// the relays for a later connect. On failure, what was held stays (the
// account summary is rebuilt from the stored values when none is held), and
// the error text is the control plane's failure as users see it.
// `refresh_failed` tells afterwards whether it failed.
Result<void> refresh_account(DaemonState &state, const Clock &clock);

// The refresh in three steps, so that its control-plane calls (up to the
// API time-out each) run without the state lock: what it needs copied under
// the lock, the calls made outside it, the answers applied under it again.
struct RefreshCall {
  std::string account;
  api::ApiClient client; // a copy, sharing the connections
  std::optional<std::string> token_before;
  std::optional<api::ApiResult<api::Me>> me;
  // Fetched only for an active account.
  std::optional<api::ApiResult<api::Relays>> relays;
};

// With the lock held; fails when no account is logged in.
Result<RefreshCall> refresh_call(const DaemonState &state);
// Without the lock.
void run_refresh_call(RefreshCall &call);
// With the lock held: the answers applied as `refresh_account` applies them
// and `refresh_failed` set; none, with nothing changed, when the account
// logged in is no longer the one asked about.
std::optional<Result<void>> apply_refresh_call(DaemonState &state, RefreshCall call, const Clock &clock);

// The refresh, unless the kill switch's block holds without a tunnel: only
// the relays can be reached behind it, and the control plane would only be
// waited on until its time-out. Skipped, it leaves what a failed account
// fetch leaves, and is owed: ok then.
Result<void> refresh_unless_blocked(DaemonState &state, const Clock &clock);
// The same in steps: the calls to make without the lock, or none when the
// block holds (skipped as above) or no account is logged in (failed).
std::optional<RefreshCall> refresh_call_unless_blocked(DaemonState &state, const Clock &clock);

// What stands in for the control plane's word when it cannot be had: the
// summary held stays; without one, it is built from the stored expiry and
// active flag when both are stored. Without it a logged-in user would read
// as logged out.
void summary_from_store(DaemonState &state, const Clock &clock);

// A successful account fetch: its expiry and active flag saved, the summary
// built from them, and for an inactive account the countries emptied.
// Whether the account is active.
bool record_account(DaemonState &state, const api::Me &me, const Clock &clock);

// One entry per country code in the order of first appearance, then sorted
// by name (bytewise, stable): online when any relay is, with the lowest
// latency measured among its relays, looked up by host.
std::vector<Country> build_country_list(const api::Relays &relays, const std::map<std::string, std::uint32_t> &latency);

// Replaces the stored and the in-memory relay list and saves the state;
// the relays that failed on the old list get their chance again.
void store_relays(DaemonState &state, const api::Relays &relays);

} // namespace tindrell::daemon
