/*
 * Brings the account and the relay list up to date from the control plane. refresh_account takes
 * three steps in a row: refresh_call copies what the requests need, run_refresh_call works on that
 * copy alone, and apply_refresh_call writes the answers into the state. A caller that wants to
 * give up the state lock during the requests starts with refresh_call_unless_blocked and does the
 * other two steps itself.
 */
#include "main/refresh.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "api/client.hpp"
#include "main/account.hpp"
#include "main/expiry.hpp"
#include "main/state_file.hpp"

namespace tindrell::daemon {

Result<RefreshCall> refresh_call(const DaemonState &state) {
  auto account = require_login(state);
  if (!account) return std::move(account).take_error();
  RefreshCall call;
  call.account = *account;
  call.client = state.api;
  // Kept beside the client's copy, whose token the calls may replace, so that apply_refresh_call
  // can tell whether the state's own token changed meanwhile.
  call.token_before = state.api.token;
  return call;
}

void run_refresh_call(RefreshCall &call) {
  call.me = api::fetch_me(call.client, call.account);
  // `relays` stays unset after a failed account fetch and for an inactive account.
  if (*call.me && (*call.me)->active) call.relays = api::fetch_relays(call.client, call.account);
}

std::optional<Result<void>> apply_refresh_call(DaemonState &state, RefreshCall call, const Clock &clock) {
  // A logout or another login meanwhile: these answers are of no account
  // the service holds now.
  if (state.store.account_number != call.account || !call.me) return std::nullopt;
  // The token the call fetched serves the next request, unless another was
  // fetched or dropped meanwhile.
  if (state.api.token == call.token_before) {
    state.api.token = call.client.token;
    state.api.token_obtained_at = call.client.token_obtained_at;
  }
  Result<void> result;
  if (!*call.me) {
    summary_from_store(state, clock);
    result = fail(api::api_error_text(call.me->error()));
  } else if (record_account(state, **call.me, clock)) {
    if (call.relays && *call.relays) {
      state.countries = build_country_list(**call.relays, state.latency);
      store_relays(state, **call.relays);
    } else {
      result = fail(call.relays ? api::api_error_text(call.relays->error()) : std::string("no relay list"));
    }
  }
  // An inactive account leaves `result` ok, so it does not count as a failed refresh.
  state.refresh_failed = !result.ok();
  return result;
}

Result<void> refresh_account(DaemonState &state, const Clock &clock) {
  auto call = refresh_call(state);
  if (!call) {
    state.refresh_failed = true;
    return std::move(call).take_error();
  }
  run_refresh_call(*call);
  // Unwrapped without a check: run_refresh_call has set `me`, and the caller's lock keeps the
  // account the same between the steps.
  return *apply_refresh_call(state, std::move(*call), clock);
}

Result<void> refresh_unless_blocked(DaemonState &state, const Clock &clock) {
  if (!state.kill_switch.blocking()) return refresh_account(state, clock);
  summary_from_store(state, clock);
  // Marked as failed although the result is ok, which is how the skipped refresh stays owed.
  state.refresh_failed = true;
  return {};
}

std::optional<RefreshCall> refresh_call_unless_blocked(DaemonState &state, const Clock &clock) {
  if (state.kill_switch.blocking()) {
    (void)refresh_unless_blocked(state, clock);
    // Both ways to none leave `refresh_failed` true, so the caller need not set it.
    return std::nullopt;
  }
  auto call = refresh_call(state);
  if (!call) {
    state.refresh_failed = true;
    return std::nullopt;
  }
  return std::move(*call);
}

void summary_from_store(DaemonState &state, const Clock &clock) {
  if (state.cached_account || !state.store.account_expires || !state.store.account_active) return;
  state.cached_account =
      account_summary(state, *state.store.account_expires, *state.store.account_active, clock.unix_now());
}

bool record_account(DaemonState &state, const api::Me &me, const Clock &clock) {
  auto expires = static_cast<std::uint64_t>(parse_expiry(me.expires_at));
  state.store.account_expires = expires;
  state.store.account_active = me.active;
  save_store(state);
  state.cached_account = account_summary(state, expires, me.active, clock.unix_now());
  // No locations to offer; the relays stay for when time is added.
  if (!me.active) state.countries.clear();
  return me.active;
}

std::vector<Country> build_country_list(const api::Relays &relays,
                                        const std::map<std::string, std::uint32_t> &latency) {
  std::vector<Country> countries;
  // Code to its entry's place: one look-up per relay, not a walk of the list.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const api::Relay &relay : relays.relays) {
    std::optional<std::uint32_t> measured;
    if (auto it = latency.find(relay.host); it != latency.end()) measured = it->second;

    // The size before the push is the place a new entry will get, so the first country has place
    // 0. The keys view strings in `relays`, which outlives the map; views into `countries` could
    // dangle when the vector grows.
    auto [at, added] = index.try_emplace(relay.country_code, countries.size());
    if (added) {
      countries.push_back(Country{relay.country_code, relay.country_name, relay.online, measured});
      continue;
    }
    Country *entry = &countries[at->second];
    entry->online = entry->online || relay.online;
    // An unmeasured relay changes nothing here: relays with none, 40 and 25 ms give 25.
    if (measured && (!entry->latency_ms || *measured < *entry->latency_ms)) entry->latency_ms = measured;
  }
  // Sorting moves the entries and makes the places in `index` stale, so it must follow the last
  // look-up.
  std::stable_sort(countries.begin(), countries.end(),
                   [](const Country &a, const Country &b) { return a.name < b.name; });
  return countries;
}

void store_relays(DaemonState &state, const api::Relays &relays) {
  state.store.relays = relays;
  state.relay_list = relays;
  state.failed_relays.clear();
  save_store(state);
}

} // namespace tindrell::daemon
