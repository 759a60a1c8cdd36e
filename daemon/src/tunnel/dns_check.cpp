#include "tunnel/dns_check.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <optional>

namespace tindrell::tunnel {
namespace {

// An address as 16 bytes (IPv4 in the IPv4-mapped IPv6 form) so that one
// prefix test serves both families.
using Bytes = std::array<std::uint8_t, 16>;

std::optional<Bytes> parse(std::string_view text) {
  std::string s(text);
  Bytes b{};
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    b[10] = b[11] = 0xff;
    std::memcpy(&b[12], &v4, 4);
    return b;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(b.data(), &v6, 16);
    return b;
  }
  return std::nullopt;
}

bool in_prefix(const Bytes &address, const Bytes &network, unsigned prefix) {
  for (unsigned bit = 0; bit < prefix && bit < 128; ++bit) {
    unsigned byte = bit / 8, mask = 0x80u >> (bit % 8);
    if ((address[byte] & mask) != (network[byte] & mask)) return false;
  }
  return true;
}

bool is_mapped_v4(const Bytes &b) {
  static const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return in_prefix(b, mapped, 96);
}

// Link-local addresses are reached on whichever link the system picks, never
// through the tunnel's routes.
bool link_local(const Bytes &b) {
  static const Bytes v4 = *parse("169.254.0.0");
  static const Bytes v6 = *parse("fe80::");
  return is_mapped_v4(b) ? in_prefix(b, v4, 96 + 16) : in_prefix(b, v6, 10);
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
    if (!a->ifa_addr || !a->ifa_netmask || (a->ifa_name && except == a->ifa_name)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
    else if (a->ifa_addr->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    links.push_back(LinkNetwork{text, mask_length(a->ifa_netmask)});
  }
  ::freeifaddrs(all);
  return links;
}

Result<void> check_tunnel_dns(std::string_view server, std::string_view relay_ipv4,
                              const std::vector<LinkNetwork> &links) {
  const std::string refused = "The DNS server " + std::string(server) + " would be reached outside the tunnel.";
  if (server.find('%') != std::string_view::npos) return fail(refused);
  auto address = parse(server);
  if (!address) return {};
  if (link_local(*address)) return fail(refused);
  if (auto relay = parse(relay_ipv4); relay && *relay == *address) return fail(refused);
  for (const LinkNetwork &link : links) {
    auto network = parse(link.address);
    if (!network || is_mapped_v4(*network) != is_mapped_v4(*address)) continue;
    unsigned prefix = is_mapped_v4(*network) ? 96 + link.prefix : link.prefix;
    if (in_prefix(*address, *network, prefix)) return fail(refused);
  }
  return {};
}

} // namespace tindrell::tunnel
