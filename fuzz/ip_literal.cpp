// Addresses from the control plane and the state file that reach the
// arguments of system tools: only plain IP literals may pass.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/check.hpp"
#include "tunnel/address.hpp"

using namespace tindrell;
using namespace tindrell::tunnel;
using tindrell::fuzz::check;

namespace {

// Nothing a tool could take for an option, a second argument or a host name.
bool plain(std::string_view s) {
  if (s.empty() || s.front() == '-') return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == ':' ||
              c == '%' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string shown(text);

  if (auto v4 = ipv4_literal(text)) {
    check(plain(*v4) && v4->find_first_not_of("0123456789.") == std::string::npos,
          "an IPv4 literal comes out as dotted digits", shown);
    check(ipv4_literal(*v4) == v4, "the dotted form of an IPv4 literal is its own dotted form", shown);
    check(!ipv6_literal(text), "no text is both an IPv4 and an IPv6 literal", shown);
  }
  if (auto v6 = ipv6_literal(text)) {
    check(*v6 == text && plain(*v6), "an IPv6 literal passes unchanged and plain", shown);
    std::string address = v6->substr(0, v6->find('%'));
    in6_addr parsed;
    check(::inet_pton(AF_INET6, address.c_str(), &parsed) == 1, "the address part is an IPv6 address", shown);
  }
  check(is_ip_literal(text) == (ipv4_literal(text) || ipv6_literal(text)), "is_ip_literal is either of the two", shown);
  return 0;
}
