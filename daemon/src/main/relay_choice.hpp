// Which relay a connect goes to, and what it needs to know about it: the
// country filter, the choice among the candidates, the DNS servers, the UDP
// ports to try and the relay's key in the engine's form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "tindrell/result.hpp"

namespace tindrell::daemon {

// A relay without a latency measurement counts as this many milliseconds.
inline constexpr std::uint32_t UNMEASURED_LATENCY = 4'294'967'295u;

inline constexpr const char *NO_SERVER_TEXT = "No server available in this country right now.";

// Online, and of the filter's country (byte for byte) when there is a filter.
bool relay_matches(const api::Relay &relay, const std::optional<std::string> &filter);

// The stored country as a filter when some relay of the list (online or not)
// has that code; otherwise none, which means the automatic choice.
std::optional<std::string> country_filter(const api::Relays &relays, const std::optional<std::string> &country);

// With a filter: the candidate at index `now` modulo their number, so that
// successive attempts spread over the country. Without: the lowest measured
// latency, the earliest in list order winning a tie. Relays named in
// `passed_over` are no candidates. Fails with NO_SERVER_TEXT when no relay
// matches.
Result<api::Relay> choose_relay(const api::Relays &relays, const std::optional<std::string> &filter, std::uint64_t now,
                                const std::map<std::string, std::uint32_t> &latency,
                                const std::set<std::string> &passed_over = {});

// The choice among the relays not in `failed`: the filter's country first,
// then, once some of the country's have failed, the automatic choice over
// every other relay. None when every candidate has failed, or none matches.
std::optional<api::Relay> next_untried_relay(const api::Relays &relays, const std::optional<std::string> &filter,
                                             std::uint64_t now, const std::map<std::string, std::uint32_t> &latency,
                                             const std::set<std::string> &failed);

struct DnsChoice {
  api::Dns chosen; // what the tunnel sets
  api::Dns plain;  // the list's unfiltered servers
  bool differs = false;
  bool operator==(const DnsChoice &) const = default;
};

// The ad-blocking servers when asked for and offered, else the plain ones.
DnsChoice choose_dns(const api::Relays &relays, bool block_ads);

// The relay's own port, then 443 and 53, none twice.
std::vector<std::uint16_t> port_list(std::uint16_t relay_port);

// The relay's base64 key as 64 hex digits, or "invalid relay key" when it is
// not the base64 form of exactly 32 bytes.
Result<std::string> relay_key_hex(const std::string &public_key);

} // namespace tindrell::daemon
