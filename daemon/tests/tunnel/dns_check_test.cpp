#include <gtest/gtest.h>

#include <algorithm>

#include "tunnel/dns_check.hpp"

using namespace tindrell::tunnel;

namespace {

// A DNS server the control plane names is used only when the tunnel's routes
// carry it: otherwise every name would be asked in the clear.
TEST(TunnelDns, OnlyServersRoutedIntoTheTunnel) {
  const std::vector<LinkNetwork> links = {{"192.168.1.20", 24}, {"127.0.0.1", 8}, {"2001:db8:1::5", 64}};
  struct Case {
    const char *server;
    bool allowed;
  } cases[] = {
      {"10.64.0.1", true},
      {"fc00:bbbb::1", true},
      {"100.64.0.3", true},
      {"192.0.2.10", false},      // the relay itself, reached through its pass rule
      {"192.168.1.1", false},     // the LAN's own resolver
      {"192.168.2.1", true},      // another network, routed into the tunnel
      {"127.0.0.1", false},       // a resolver on the machine itself
      {"169.254.169.254", false}, // link-local
      {"fe80::1", false},         // link-local
      {"fe80::1%en0", false},     // scoped
      {"fc00:bbbb::1%utun10", false},
      {"2001:db8:1::53", false}, // on the link's IPv6 prefix
      {"2001:db8:2::53", true},
      {"::ffff:192.168.1.1", false}, // the LAN resolver in its IPv4-mapped form
  };
  for (const Case &c : cases) {
    auto checked = check_tunnel_dns(c.server, "192.0.2.10", links);
    EXPECT_EQ(bool(checked), c.allowed) << c.server;
    if (!checked) {
      EXPECT_EQ(checked.error(), std::string("The DNS server ") + c.server + " would be reached outside the tunnel.");
    }
  }
}

TEST(TunnelDns, LinkNetworksLeaveOutTheNamedInterface) {
  auto all = link_networks("");
  auto some = link_networks("lo");
  EXPECT_NE(std::find(all.begin(), all.end(), LinkNetwork{"127.0.0.1", 8}), all.end());
  EXPECT_EQ(std::find(some.begin(), some.end(), LinkNetwork{"127.0.0.1", 8}), some.end());
}

} // namespace
