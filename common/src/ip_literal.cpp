/*
 * Recognises IPv4 and IPv6 addresses written as text, leaving the address grammar to inet_pton. An
 * IPv4 address comes back as inet_ntop prints it, an IPv6 address exactly as given, zone included.
 */
#include "tindrell/ip_literal.hpp"

#include <arpa/inet.h>
#include <cctype>

namespace tindrell {

std::optional<std::string> ipv4_literal(std::string_view text) {
  in_addr addr;
  std::string s(text);
  if (s.size() != text.size() || s.find('\0') != std::string::npos) return std::nullopt;
  if (::inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &addr, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> ipv6_literal(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view address = text;
  auto percent = text.find('%');
  // In "fe80::1%en0" the zone "en0" is checked by its characters alone, then cut off before
  // inet_pton sees the address. Whether such an interface exists is not asked.
  if (percent != std::string_view::npos) {
    std::string_view zone = text.substr(percent + 1);
    if (zone.empty()) return std::nullopt;
    for (char c : zone) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return std::nullopt;
    }
    address = text.substr(0, percent);
  }
  in6_addr addr;
  if (::inet_pton(AF_INET6, std::string(address).c_str(), &addr) != 1) return std::nullopt;
  return std::string(text);
}

bool is_ip_literal(std::string_view text) { return ipv4_literal(text) || ipv6_literal(text); }

} // namespace tindrell
