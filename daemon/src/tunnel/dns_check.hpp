// Which DNS servers a tunnel may point the machine at: only addresses that
// its routes carry into the tunnel. A server reached on the local link, at
// the relay's own address or by a scoped address would see every name in
// the clear.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tindrell/result.hpp"

namespace tindrell::tunnel {

// A network the machine sits on directly: an interface address and its mask.
struct LinkNetwork {
  std::string address; // IPv4 or IPv6 literal
  unsigned prefix = 0;
  bool operator==(const LinkNetwork &) const = default;
};

// The networks of every interface but `except` (the tunnel's own).
std::vector<LinkNetwork> link_networks(const std::string &except);

// Fails with a text for the user when `server` would not be routed into the
// tunnel: the relay's address, a link-local or scoped IPv6 address, or an
// address on one of `links` (loopback included, through its interface). Texts that are no address at
// all are for the caller's own checks.
Result<void> check_tunnel_dns(std::string_view server, std::string_view relay_ipv4,
                              const std::vector<LinkNetwork> &links);

} // namespace tindrell::tunnel
