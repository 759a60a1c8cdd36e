#include "main/refresh.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "api/client.hpp"
#include "main/account.hpp"
#include "main/expiry.hpp"
#include "main/state_file.hpp"

namespace tindrell::daemon {

namespace {

Result<void> refresh(DaemonState &state, const Clock &clock) {
  auto account = require_login(state);
  if (!account) return std::move(account).take_error();

  auto me = api::fetch_me(state.api, *account);
  if (!me) {
    summary_from_store(state, clock);
    return fail(api::api_error_text(me.error()));
  }

  if (!record_account(state, *me, clock)) return {};

  auto relays = api::fetch_relays(state.api, *account);
  if (!relays) return fail(api::api_error_text(relays.error()));
  state.countries = build_country_list(*relays, state.latency);
  store_relays(state, *relays);
  return {};
}

} // namespace

Result<void> refresh_account(DaemonState &state, const Clock &clock) {
  Result<void> result = refresh(state, clock);
  state.refresh_failed = !result.ok();
  return result;
}

Result<void> refresh_unless_blocked(DaemonState &state, const Clock &clock) {
  if (!state.kill_switch.blocking()) return refresh_account(state, clock);
  summary_from_store(state, clock);
  state.refresh_failed = true;
  return {};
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

    auto [at, added] = index.try_emplace(relay.country_code, countries.size());
    if (added) {
      countries.push_back(Country{relay.country_code, relay.country_name, relay.online, measured});
      continue;
    }
    Country *entry = &countries[at->second];
    entry->online = entry->online || relay.online;
    if (measured && (!entry->latency_ms || *measured < *entry->latency_ms)) entry->latency_ms = measured;
  }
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
