#include <gtest/gtest.h>

#include <algorithm>

#include "fake_macos.hpp"
#include "macos_output.hpp"
#include "tunnel/dns_check.hpp"

using namespace tindrell::tunnel;

namespace {

// A DNS server the control plane names is used only when a route of ours can
// carry it into the tunnel: otherwise every name would be asked in the clear.
// A server on one of the machine's networks is carried by a host route of its
// own, so only what no route carries is refused.
TEST(TunnelDns, OnlyServersARouteOfOursCanCarry) {
  const std::vector<LinkNetwork> links = {
      {"192.168.1.20", 24}, {"10.0.0.2", 8}, {"127.0.0.1", 8}, {"2001:db8:1::5", 64}};
  struct Case {
    const char *server;
    bool allowed;
  } cases[] = {
      {"10.64.0.1", true}, // on the 10.0.0.0/8 link: its host route carries it
      {"fc00:bbbb::1", true},
      {"100.64.0.3", true},
      {"192.168.1.53", true},   // another host of the link
      {"2001:db8:1::53", true}, // on the link's IPv6 prefix
      {"2001:db8:2::53", true},
      {"192.0.2.10", false},      // the relay itself, reached through its pass rule
      {"192.168.1.1", false},     // the gateway the relay's route goes through
      {"192.168.1.20", false},    // the machine's own address
      {"10.0.0.2", false},        // likewise
      {"192.168.1.255", false},   // the broadcast of its network
      {"10.255.255.255", false},  // likewise
      {"2001:db8:1::5", false},   // its own IPv6 address
      {"127.0.0.1", false},       // a resolver on the machine itself
      {"127.0.0.53", false},      // any loopback address
      {"::1", false},             //
      {"0.0.0.0", false},         // unspecified
      {"0.1.2.3", false},         // "this network"
      {"::", false},              //
      {"255.255.255.255", false}, // broadcast
      {"224.0.0.251", false},     // multicast
      {"239.255.255.250", false}, //
      {"ff02::fb", false},        //
      {"ff05::1:3", false},       //
      {"240.0.0.1", false},       // reserved
      {"169.254.169.254", false}, // link-local
      {"fe80::1", false},         // link-local
      {"fe80::1%en0", false},     // scoped
      {"fc00:bbbb::1%utun10", false},
      {"::ffff:10.64.0.1", false}, // IPv4-mapped: leaves as IPv4
  };
  for (const Case &c : cases) {
    auto checked = check_tunnel_dns(c.server, "192.0.2.10", links, "192.168.1.1");
    EXPECT_EQ(bool(checked), c.allowed) << c.server;
    if (!checked) {
      EXPECT_EQ(checked.error(), std::string("The DNS server ") + c.server + " would be reached outside the tunnel.");
    }
  }
  // Texts that are no address are for the caller's own checks.
  EXPECT_TRUE(check_tunnel_dns("dns.example.test", "192.0.2.10", links, "192.168.1.1"));
  // Without a gateway (a default route that points at an interface) nothing
  // more is refused.
  EXPECT_TRUE(check_tunnel_dns("192.168.1.1", "192.0.2.10", links));
}

// The routing table has the last word: a server is used only when "route -n
// get" names the tunnel's interface for it, in its own family.
TEST(TunnelDns, TheRoutingTableMustNameTheTunnel) {
  using Argv = std::vector<std::string>;
  const std::string refused4 = "The DNS server 10.64.0.1 would be reached outside the tunnel.";
  struct Case {
    const char *what;
    std::string server;
    Argv query;
    std::string out, err;
    int status;
    std::optional<std::string> error;
  } cases[] = {
      {"into the tunnel",
       "10.64.0.1",
       {"route", "-n", "get", "-inet", "10.64.0.1"},
       tindrell::fakes::macos::route_get_host("10.64.0.1", "utun10"),
       "",
       0,
       std::nullopt},
      {"IPv6 into the tunnel",
       "fc00:bbbb::1",
       {"route", "-n", "get", "-inet6", "fc00:bbbb::1"},
       tindrell::fakes::macos::route_get_host("fc00:bbbb::1", "utun10"),
       "",
       0,
       std::nullopt},
      {"a more specific route of the machine's",
       "10.64.0.1",
       {"route", "-n", "get", "-inet", "10.64.0.1"},
       tindrell::fakes::macos::route_get_host("10.64.0.1", "en0"),
       "",
       0,
       refused4},
      {"another tunnel's interface",
       "10.64.0.1",
       {"route", "-n", "get", "-inet", "10.64.0.1"},
       tindrell::fakes::macos::route_get_host("10.64.0.1", "utun100"),
       "",
       0,
       refused4},
      {"no route at all",
       "10.64.0.1",
       {"route", "-n", "get", "-inet", "10.64.0.1"},
       "",
       tindrell::fakes::macos::ROUTE_GET_NOT_IN_TABLE,
       1,
       refused4},
      {"an answer without an interface",
       "10.64.0.1",
       {"route", "-n", "get", "-inet", "10.64.0.1"},
       "   route to: 10.64.0.1\n",
       "",
       0,
       refused4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tindrell::fakes::FakeMacos fake;
    tindrell::SystemProgramRunner runner;
    fake.answer(c.query, c.out, c.err, c.status);
    auto checked = check_routed_into(runner, c.server, "utun10");
    EXPECT_EQ(fake.calls(), std::vector<Argv>{c.query});
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
  // A text that is no address reaches no command line.
  tindrell::fakes::FakeMacos fake;
  tindrell::SystemProgramRunner runner;
  EXPECT_TRUE(check_routed_into(runner, "-n", "utun10"));
  EXPECT_TRUE(fake.calls().empty());
}

TEST(TunnelDns, LinkNetworksLeaveOutTheNamedInterface) {
  auto all = link_networks("");
  auto some = link_networks("lo");
  EXPECT_NE(std::find(all.begin(), all.end(), LinkNetwork{"127.0.0.1", 8}), all.end());
  EXPECT_EQ(std::find(some.begin(), some.end(), LinkNetwork{"127.0.0.1", 8}), some.end());
}

} // namespace
