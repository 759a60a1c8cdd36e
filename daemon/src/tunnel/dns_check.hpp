// Which DNS servers a tunnel may point the machine at: only addresses that
// its routes carry into the tunnel. A server reached on the local link, at
// the relay's own address or by a scoped address would see every name in
// the clear. The full tunnel carries its servers by host routes of their
// own, so that a local network that covers them (10.0.0.0/8 is common) or a
// more specific route of the machine's does not take them out of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tindrell/result.hpp"
#include "tunnel/commands.hpp"

namespace tindrell::tunnel {

// A network the machine sits on directly: an interface address and its mask.
struct LinkNetwork {
  std::string address; // IPv4 or IPv6 literal
  unsigned prefix = 0;
  bool operator==(const LinkNetwork &) const = default;
};

// The networks of every interface but `except`.
std::vector<LinkNetwork> link_networks(const std::string &except);

// Fails with a text for the user unless `server` is a unicast address that a
// host route into the tunnel can carry. Refused: the unspecified, loopback,
// multicast, broadcast and reserved (240.0.0.0/4) addresses, link-local,
// scoped and IPv4-mapped ones, the machine's own addresses and the broadcast
// of its networks (from `links`), the relay's address and `gateway` (the one
// the relay's host route goes through: routed into the tunnel, it would take
// the relay's route with it). Texts that are no address at all are for the
// caller's own checks.
Result<void> check_tunnel_dns(std::string_view server, std::string_view relay_ipv4,
                              const std::vector<LinkNetwork> &links, std::string_view gateway = {});

// Asks the routing table where `server` goes ("route -n get"): fails with the
// same text unless the answer names `interface`, also when the table cannot
// be asked. Texts that are no address are left to the caller.
Result<void> check_routed_into(ProgramRunner &runner, std::string_view server, std::string_view interface);

} // namespace tindrell::tunnel
