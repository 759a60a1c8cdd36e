/*
 * Decides whether a DNS server would be reached through the tunnel, in two independent ways.
 * check_tunnel_dns judges the address itself: it is brought into a 16-byte form and compared with
 * fixed ranges, the relay, the gateway and the networks that link_networks collects.
 * check_routed_into asks the system's routing table instead. Both succeed on a text that is no
 * address and refuse with the same message.
 */
#include "tunnel/dns_check.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <optional>
#include <span>

#include "tunnel/address.hpp"
#include "tunnel/routes.hpp"

namespace tindrell::tunnel {
namespace {

// An address as 16 bytes (IPv4 in the IPv4-mapped IPv6 form) so that one
// prefix test serves both families.
using Bytes = std::array<std::uint8_t, 16>;

struct Address {
  Bytes bytes{};
  bool ipv4 = false; // written as IPv4: a mapped IPv6 text is not
};

std::optional<Address> parse(std::string_view text) {
  std::string s(text);
  Address a;
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // The mapped form is ten zero bytes, two of 0xff, then the four IPv4 bytes in network order.
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(&a.bytes[12], &v4, 4);
    a.ipv4 = true;
    return a;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

// Compares from the most significant bit down; bit 10, for example, is mask 0x20 of byte 1. Prefix
// 0 matches every address, and a prefix above 128 is treated as 128.
bool in_prefix(const Bytes &address, const Bytes &network, unsigned prefix) {
  for (unsigned bit = 0; bit < prefix && bit < 128; ++bit) {
    unsigned byte = bit / 8, mask = 0x80u >> (bit % 8);
    if ((address[byte] & mask) != (network[byte] & mask)) return false;
  }
  return true;
}

struct Range {
  const char *network;
  unsigned prefix; // of the family's own length
};

// Addresses no unicast route carries: unspecified, loopback, link-local
// (reached on whichever link the system picks), multicast and reserved
// (which holds the broadcast address); in IPv6 also the mapped form, which
// leaves as IPv4 whatever the IPv6 routes say.
constexpr Range NOT_ROUTED_V4[] = {
    {"0.0.0.0", 8}, {"127.0.0.0", 8}, {"169.254.0.0", 16}, {"224.0.0.0", 4}, {"240.0.0.0", 4},
};
constexpr Range NOT_ROUTED_V6[] = {
    {"::", 128}, {"::1", 128}, {"::ffff:0:0", 96}, {"fe80::", 10}, {"ff00::", 8},
};

bool routable(const Address &a) {
  for (const Range &r : a.ipv4 ? std::span<const Range>(NOT_ROUTED_V4) : std::span<const Range>(NOT_ROUTED_V6))
    if (in_prefix(a.bytes, parse(r.network)->bytes, a.ipv4 ? 96 + r.prefix : r.prefix)) return false;
  return true;
}

// The machine's own address, or the broadcast address of one of its IPv4
// networks.
bool own_or_broadcast(const Address &a, const LinkNetwork &link) {
  auto own = parse(link.address);
  if (!own || own->ipv4 != a.ipv4) return false;
  if (own->bytes == a.bytes) return true;
  // IPv6 has no broadcast, and /31 and /32 networks have no address to spare for one.
  if (!a.ipv4 || link.prefix > 30) return false;
  // The broadcast address is the own address with all host bits set: with prefix 24, bits 120 to
  // 127 are set and the last byte becomes 255.
  Bytes broadcast = own->bytes;
  for (unsigned bit = 96 + link.prefix; bit < 128; ++bit)
    broadcast[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  return broadcast == a.bytes;
}

// A text that does not parse equals nothing, so leaving out the gateway refuses no server.
bool same_address(const Address &a, std::string_view other) {
  auto b = parse(other);
  return b && b->ipv4 == a.ipv4 && b->bytes == a.bytes;
}

std::string refused(std::string_view server) {
  return "The DNS server " + std::string(server) + " would be reached outside the tunnel.";
}

unsigned mask_length(const sockaddr *mask) {
  const std::uint8_t *bytes = nullptr;
  std::size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const std::uint8_t *>(&reinterpret_cast<const sockaddr_in *>(mask)->sin_addr);
    size = 4;
  } else {
    bytes = reinterpret_cast<const std::uint8_t *>(&reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr);
    size = 16;
  }
  unsigned n = 0;
  for (std::size_t i = 0; i < size; ++i)
    for (std::uint8_t m = 0x80; m; m >>= 1) {
      if (!(bytes[i] & m)) return n;
      ++n;
    }
  return n;
}

} // namespace

std::vector<LinkNetwork> link_networks(const std::string &except) {
  std::vector<LinkNetwork> links;
  ifaddrs *all = nullptr;
  if (::getifaddrs(&all) != 0) return links;
  for (ifaddrs *a = all; a; a = a->ifa_next) {
    // getifaddrs also lists interfaces without an address or mask; both pointers are followed
    // below.
    if (!a->ifa_addr || !a->ifa_netmask || (a->ifa_name && except == a->ifa_name)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
    else if (a->ifa_addr->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    // The text is copied into the entry, so the list can be freed afterwards. It is made from the
    // bare address without a scope, which lets parse read it back.
    links.push_back(LinkNetwork{text, mask_length(a->ifa_netmask)});
  }
  ::freeifaddrs(all);
  return links;
}

Result<void> check_tunnel_dns(std::string_view server, std::string_view relay_ipv4,
                              const std::vector<LinkNetwork> &links, std::string_view gateway) {
  // Tested before parsing: a scoped text that parse turned down would count as no address and pass
  // below.
  if (server.find('%') != std::string_view::npos) return fail(refused(server));
  auto address = parse(server);
  if (!address) return {};
  if (!routable(*address) || same_address(*address, relay_ipv4) || same_address(*address, gateway))
    return fail(refused(server));
  for (const LinkNetwork &link : links)
    if (own_or_broadcast(*address, link)) return fail(refused(server));
  return {};
}

Result<void> check_routed_into(ProgramRunner &runner, std::string_view server, std::string_view interface) {
  std::optional<std::string> literal = ipv4_literal(server);
  // The family flag has to match the literal handed to route, so the two are switched together.
  const char *family = "-inet";
  if (!literal) {
    literal = ipv6_literal(server);
    family = "-inet6";
  }
  if (!literal) return {};
  // -n keeps route from looking up names, which would itself need DNS.
  auto answer = run_command(runner, "route", {"-n", "get", family, *literal});
  // The tool's failure is tested first, since there is no answer to search for the field then.
  if (!answer || route_field(*answer, "interface:") != interface) return fail(refused(server));
  return {};
}

} // namespace tindrell::tunnel
