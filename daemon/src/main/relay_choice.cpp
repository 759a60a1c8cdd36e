/*
 * Picks the relay for a connect and derives its connection details, keeping no state: time,
 * latencies and failed names all come from the caller. country_filter turns the stored wish into a
 * filter, and choose_relay picks among the relays that pass it. next_untried_relay calls
 * choose_relay first with the filter and, if need be, again without it.
 */
#include "main/relay_choice.hpp"

#include <algorithm>

#include "crypto/base64.hpp"
#include "crypto/hex.hpp"

namespace tindrell::daemon {

bool relay_matches(const api::Relay &relay, const std::optional<std::string> &filter) {
  return relay.online && (!filter || relay.country_code == *filter);
}

std::optional<std::string> country_filter(const api::Relays &relays, const std::optional<std::string> &country) {
  if (!country) return std::nullopt;
  bool known = std::any_of(relays.relays.begin(), relays.relays.end(),
                           [&](const api::Relay &r) { return r.country_code == *country; });
  // An unknown code becomes no filter; kept as one, it would leave choose_relay without a
  // candidate.
  if (!known) return std::nullopt;
  return country;
}

Result<api::Relay> choose_relay(const api::Relays &relays, const std::optional<std::string> &filter, std::uint64_t now,
                                const std::map<std::string, std::uint32_t> &latency,
                                const std::set<std::string> &passed_over) {
  std::vector<const api::Relay *> candidates;
  for (const api::Relay &relay : relays.relays)
    if (relay_matches(relay, filter) && !passed_over.contains(relay.name)) candidates.push_back(&relay);
  if (candidates.empty()) return fail(NO_SERVER_TEXT);

  // Latency plays no part here. With three candidates, `now` = 10 gives index 1; the empty list
  // has returned above, so the divisor is not zero.
  if (filter) return *candidates[now % candidates.size()];

  const api::Relay *best = candidates.front();
  std::uint32_t best_ms = UNMEASURED_LATENCY;
  bool first = true;
  for (const api::Relay *relay : candidates) {
    auto it = latency.find(relay->host);
    std::uint32_t ms = it == latency.end() ? UNMEASURED_LATENCY : it->second;
    // The strict comparison keeps the earlier relay on a tie: 30, 20, 20 picks the second. When
    // none is measured, the first candidate stays.
    if (first || ms < best_ms) {
      best = relay;
      best_ms = ms;
      first = false;
    }
  }
  return *best;
}

std::optional<api::Relay> next_untried_relay(const api::Relays &relays, const std::optional<std::string> &filter,
                                             std::uint64_t now, const std::map<std::string, std::uint32_t> &latency,
                                             const std::set<std::string> &failed) {
  if (auto relay = choose_relay(relays, filter, now, latency, failed)) return std::move(*relay);
  // A country whose relays are all offline has none to give way to.
  bool country_failed = filter && std::any_of(relays.relays.begin(), relays.relays.end(), [&](const api::Relay &r) {
                          return relay_matches(r, filter) && failed.contains(r.name);
                        });
  if (!country_failed) return std::nullopt;
  // `failed` still applies, so the wider choice cannot return to a relay that failed in the
  // country.
  if (auto relay = choose_relay(relays, std::nullopt, now, latency, failed)) return std::move(*relay);
  return std::nullopt;
}

DnsChoice choose_dns(const api::Relays &relays, bool block_ads) {
  DnsChoice choice;
  choice.plain = relays.dns;
  // When ad blocking is asked for but not offered, `chosen` equals `plain` and `differs` ends
  // false.
  choice.chosen = block_ads && relays.dns_blocking ? *relays.dns_blocking : relays.dns;
  choice.differs = choice.chosen.ipv4 != choice.plain.ipv4;
  return choice;
}

std::vector<std::uint16_t> port_list(std::uint16_t relay_port) {
  // Port 51820 gives 51820, 443, 53; port 443 gives 443, 53.
  std::vector<std::uint16_t> ports{relay_port};
  for (std::uint16_t fallback : {std::uint16_t{443}, std::uint16_t{53}})
    if (fallback != relay_port) ports.push_back(fallback);
  return ports;
}

Result<std::string> relay_key_hex(const std::string &public_key) {
  auto key = crypto::base64_decode_key(public_key);
  if (!key) return fail("invalid relay key");
  return crypto::hex_encode(*key);
}

} // namespace tindrell::daemon
