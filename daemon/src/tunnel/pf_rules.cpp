#include "tunnel/pf_rules.hpp"

#include "tindrell/os_error.hpp"
#include "tindrell/pf_release.hpp"
#include "tunnel/address.hpp"
#include "tunnel/text.hpp"

namespace tindrell::tunnel {

namespace {

std::string port_list(const std::vector<std::uint16_t> &ports) {
  std::string list;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) list += ", ";
    list += std::to_string(ports[i]);
  }
  return list;
}

} // namespace

Result<std::string> block_rules_text(const std::optional<std::string> &interface, const std::vector<RelayPass> &relays,
                                     bool local_network) {
  std::string text = "pass out quick on lo0 all\n";
  if (interface) text += "pass out quick on " + *interface + " all\n";
  for (const RelayPass &relay : relays) {
    auto address = ipv4_literal(relay.address);
    if (!address) return fail("invalid relay address: " + relay.address);
    // Only the engine, which runs as root, sends WireGuard: any other user's
    // datagrams to the relay's address would leave outside the tunnel.
    text += "pass out quick inet proto udp from any to " + *address + " port { " + port_list(relay.ports) +
            " } user root\n";
  }
  // DHCP goes to the broadcast address, or to a server on the link, which
  // sits on a private or link-local address on ordinary networks; any user
  // may bind the client ports, so "to any" would let anything out.
  text += "pass out quick inet proto udp from any port 68 to { 255.255.255.255, 10.0.0.0/8, 172.16.0.0/12, "
          "192.168.0.0/16, 169.254.0.0/16 } port 67\n";
  text += "pass out quick inet6 proto udp from any port 546 to { ff02::1:2, fe80::/10 } port 547\n";
  text += "pass out quick inet6 proto icmp6 all icmp6-type { neighbrsol, neighbradv, routersol }\n";
  if (local_network) {
    // The local network's resolvers, and the relay's inner addresses that
    // its private ranges cover, would answer names outside the tunnel.
    text += "block drop out quick proto { tcp, udp } from any to any port 53\n";
    text += std::string("block drop out quick inet from any to ") + RELAY_INNER_RANGE + "\n";
    text += "pass out quick inet from any to { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
            "224.0.0.0/4 }\n";
    text += "pass out quick inet6 from any to { fe80::/10, ff00::/8 }\n";
  }
  text += "block drop out quick all\n";
  return text;
}

std::optional<std::string> parse_pf_token(std::string_view enable_stderr) {
  std::optional<std::string> token;
  for_each_line(enable_stderr, [&](std::string_view line) {
    if (!token && line.starts_with("Token : ")) token = std::string(trim(line.substr(8)));
  });
  return token;
}

Result<std::optional<std::string>> write_block_rules(ProgramRunner &runner, const std::optional<std::string> &interface,
                                                     const std::vector<RelayPass> &relays, bool local_network,
                                                     const BeforeEnable &before_enable) {
  auto rules = block_rules_text(interface, relays, local_network);
  if (!rules) return std::move(rules).take_error();

  auto load = runner.run(tool_spec("pfctl", {"-a", KILL_SWITCH_ANCHOR, "-f", "-"}, std::move(*rules)));
  if (!load) {
    const std::string text = os_error_text(load.error().err);
    return fail(load.error().step == ProgramFailure::Step::start ? "pfctl: " + text : text);
  }
  if (load->timed_out) return fail("pfctl: timed out after " + duration_text(tool_time_limit("pfctl")));
  if (load->signal != 0 || load->exit_code != 0) return fail("pfctl: " + std::string(trim(lossy_utf8(load->err))));

  if (before_enable) before_enable();
  auto enable = runner.run(tool_spec("pfctl", {"-E"}));
  if (!enable) return fail("pfctl: " + os_error_text(enable.error().err));
  return parse_pf_token(lossy_utf8(enable->err));
}

Result<std::optional<std::string>> write_startup_block(ProgramRunner &runner, const std::vector<RelayPass> &relays,
                                                       bool local_network, const BeforeEnable &before_enable) {
  return write_block_rules(runner, std::nullopt, relays, local_network, before_enable);
}

void release_pf_token(ProgramRunner &runner, const std::optional<std::string> &token) {
  if (token) release_pf_reference(runner, *token, tool_time_limit("pfctl"));
}

void flush_anchor(ProgramRunner &runner, const std::optional<std::string> &token) {
  run_quiet(runner, "pfctl", {"-a", KILL_SWITCH_ANCHOR, "-F", "all"});
  release_pf_token(runner, token);
}

} // namespace tindrell::tunnel
