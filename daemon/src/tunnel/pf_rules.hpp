// The kill switch's rules: a rule set in one packet-filter anchor of our own
// that lets out only loopback, the tunnel, WireGuard to the relays, DHCP, IPv6
// neighbour discovery and, when allowed, the local network. Everything else
// leaving the Mac is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tindrell/product.hpp"
#include "tindrell/result.hpp"
#include "tunnel/commands.hpp"

namespace tindrell::tunnel {

// The relay's inner range: its DNS server and key exchange live there and are
// reached only through the tunnel, also when the local network is let out.
inline constexpr const char *RELAY_INNER_RANGE = "10.64.0.0/10";

// One relay WireGuard may reach: its IPv4 address and the UDP ports tried on it.
struct RelayPass {
  std::string address;
  std::vector<std::uint16_t> ports;
  bool operator==(const RelayPass &) const = default;
};

// The rule text, one rule per line. Fails when a relay is not an IPv4 literal.
Result<std::string> block_rules_text(const std::optional<std::string> &interface, const std::vector<RelayPass> &relays,
                                     bool local_network);

// The token after "Token : " on the first line that starts with it, trimmed.
std::optional<std::string> parse_pf_token(std::string_view enable_stderr);

// Runs once the rules are loaded, just before the enable step: the last
// moment to record that a reference is about to be taken.
using BeforeEnable = std::function<void()>;

// Replaces the anchor's rules and takes one more enable reference of the
// packet filter: its token, when pfctl reported one.
Result<std::optional<std::string>> write_block_rules(ProgramRunner &runner, const std::optional<std::string> &interface,
                                                     const std::vector<RelayPass> &relays, bool local_network,
                                                     const BeforeEnable &before_enable = {});

// The block loaded at start-up, before any tunnel interface exists.
Result<std::optional<std::string>> write_startup_block(ProgramRunner &runner, const std::vector<RelayPass> &relays,
                                                       bool local_network, const BeforeEnable &before_enable = {});

// Gives an enable reference back, as `release_pf_reference` does; none
// without a token.
void release_pf_token(ProgramRunner &runner, const std::optional<std::string> &token);

// Empties the anchor, then releases the token.
void flush_anchor(ProgramRunner &runner, const std::optional<std::string> &token);

} // namespace tindrell::tunnel
