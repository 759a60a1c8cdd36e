/*
 * Checks the helpers that read the output of route and netstat and change the routing table by
 * running route. default_route finds the interface and gateway of the physical link,
 * pin_relay_route uses them to give the relay a host route of its own, and relay_route_present
 * later looks for exactly that route in the table. remove_bypass_routes deletes host routes on the
 * link that would carry traffic past the tunnel. FakeMacos supplies the tools' output and records
 * their arguments, so the tests also fix which commands run and in what order.
 */
#include <gtest/gtest.h>

#include "fake_macos.hpp"
#include "macos_output.hpp"
#include "tindrell/program_runner.hpp"
#include "tunnel/routes.hpp"

using namespace tindrell;
using namespace tindrell::tunnel;
namespace macos = tindrell::fakes::macos;
using Argv = std::vector<std::string>;

namespace {

// With -n route prints addresses as numbers and looks up no names, so the gateway can be used as
// an address.
const Argv GET_DEFAULT = {"route", "-n", "get", "-inet", "default"};

// Each line is trimmed and must then begin with the key, so "x gateway: 1" does not count. A key
// with nothing after it gives an empty string, while a missing key gives no value; callers can
// tell the two apart.
TEST(RouteField, FirstTrimmedLineWithTheKey) {
  const std::string out = macos::route_get_default("en0", "192.168.1.1");
  EXPECT_EQ(route_field(out, "gateway:"), "192.168.1.1");
  EXPECT_EQ(route_field(out, "interface:"), "en0");
  EXPECT_EQ(route_field("  gateway:   \n", "gateway:"), "");
  EXPECT_EQ(route_field("x gateway: 1\n", "gateway:"), std::nullopt);
  EXPECT_EQ(route_field("interface: en1\r\ninterface: en2\n", "interface:"), "en1");
  EXPECT_EQ(route_field("", "interface:"), std::nullopt);
}

// The last argument of each answer says which call it serves, so the four lookups below depend on
// their order. They cover a gateway, an empty gateway that reads as none, output without an
// interface, and a failing command, whose error carries the command line and what it printed.
TEST(DefaultRoute, WithAndWithoutGatewayAndFailures) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  fake.answer(GET_DEFAULT, macos::route_get_default("en0", "192.168.1.1"), "", 0, 1);
  fake.answer(GET_DEFAULT, macos::route_get_default("utun3", ""), "", 0, 2);
  fake.answer(GET_DEFAULT, "   route to: default\n", "", 0, 3);
  fake.answer(GET_DEFAULT, "", macos::ROUTE_GET_NOT_IN_TABLE, 1, 4);

  auto with_gateway = default_route(runner);
  ASSERT_TRUE(with_gateway) << with_gateway.error();
  EXPECT_EQ(*with_gateway, (DefaultRoute{"en0", "192.168.1.1"}));
  auto interface_only = default_route(runner);
  ASSERT_TRUE(interface_only);
  EXPECT_EQ(*interface_only, (DefaultRoute{"utun3", std::nullopt}));
  EXPECT_EQ(default_route(runner).error(), "no default route");
  EXPECT_EQ(default_route(runner).error(),
            "route -n get -inet default: route: writing to routing socket: not in table");
  EXPECT_EQ(fake.calls(), (std::vector<Argv>(4, GET_DEFAULT)));
}

// The old route is deleted before each add, because route refuses to add one that already exists.
// Without a gateway the route is bound to the interface instead, as for en5.
TEST(PinRelayRoute, ThroughGatewayOrInterface) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  EXPECT_TRUE(pin_relay_route(runner, "185.65.134.66", DefaultRoute{"en0", "192.168.1.1"}));
  EXPECT_TRUE(pin_relay_route(runner, "185.65.134.66", DefaultRoute{"en5", std::nullopt}));
  EXPECT_EQ(fake.calls(),
            (std::vector<Argv>{{"route", "-q", "-n", "delete", "-inet", "185.65.134.66"},
                               {"route", "-q", "-n", "add", "-inet", "185.65.134.66", "192.168.1.1"},
                               {"route", "-q", "-n", "delete", "-inet", "185.65.134.66"},
                               {"route", "-q", "-n", "add", "-inet", "185.65.134.66", "-interface", "en5"}}));
}

TEST(PinRelayRoute, FailingAddAndBadRelay) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  // The delete fails whenever there is no earlier route, which is normal, so its failure is passed
  // over and the add still runs. Only the add's failure reaches the caller.
  fake.answer({"route", "-q", "-n", "delete", "-inet", "185.65.134.66"}, "", "not in table\n", 1);
  fake.answer({"route", "-q", "-n", "add", "-inet", "185.65.134.66", "192.168.1.1"}, "", "File exists\n", 1);
  auto r = pin_relay_route(runner, "185.65.134.66", DefaultRoute{"en0", "192.168.1.1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "route -q -n add -inet 185.65.134.66 192.168.1.1: File exists");

  // A relay address from the control plane that is not an address never
  // reaches the tool, where "-..." would read as an option.
  const std::size_t before = fake.calls().size();
  auto bad = pin_relay_route(runner, "-interface", DefaultRoute{"en0", "192.168.1.1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid relay address: -interface");
  EXPECT_EQ(fake.calls().size(), before);
}

// A line counts when its fourth field is exactly the interface and its flags mark a cloned host
// route, in whatever order the letters come: UGHWIi and WHG pass, UGHS does not. The expiry column
// may be absent, and an IPv6 zone is cut off, so fe80::1%en0 gives fe80::1. The heading is tried
// with its own "Netif" as the interface, which leaves its flags column to rule it out.
TEST(ParseNetstat, Table) {
  struct Case {
    const char *line;
    const char *interface;
    std::optional<std::string> expected;
  } cases[] = {
      {"192.0.2.7          192.168.1.1        UGHWIi      en0   1187", "en0", "192.0.2.7"},
      {"192.0.2.7          192.168.1.1        UGHS        en0", "en0", std::nullopt},
      {"192.0.2.7          192.168.1.1        UGHWIi      en1   1187", "en0", std::nullopt},
      {"fe80::1%en0        fe80::1%en0        UGHWIi      en0", "en0", "fe80::1"},
      {"192.0.2.7 192.168.1.1 UGHW", "en0", std::nullopt}, // three fields
      {"\t192.0.2.9\t\t10.0.0.1\tWHG\ten0", "en0", "192.0.2.9"},
      {"192.0.2.7 192.168.1.1 UGHWIi en00", "en0", std::nullopt},
      {"Destination        Gateway            Flags        Netif Expire", "Netif", std::nullopt},
      {"", "en0", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(parse_netstat(c.line, c.interface), c.expected) << c.line;
}

TEST(RelayRoutePresent, OnlyThePinnedStaticHostRouteCounts) {
  const DefaultRoute wifi{"en0", "192.168.1.1"};
  const DefaultRoute link_only{"en5", std::nullopt};
  struct Case {
    const char *line;
    DefaultRoute route;
    bool pinned;
  } cases[] = {
      {"185.65.134.66      192.168.1.1        UGHS        en0", wifi, true},
      {"185.65.134.66      link#6             UHS         en5", link_only, true},
      {"185.65.134.66      192.168.1.1        UGHWIig     en0   1190", wifi, false}, // cloned: expires
      {"185.65.134.66      10.0.0.1           UGHS        en0", wifi, false},        // another gateway
      {"185.65.134.66      192.168.1.1        UGHS        en1", wifi, false},
      {"185.65.134.6       192.168.1.1        UGHS        en0", wifi, false},
      {"185.65.134.66/32   192.168.1.1        UGS         en0", wifi, false},
      {"185.65.134.66 192.168.1.1 UGHS", wifi, false}, // three fields
      {"", wifi, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(is_pinned_relay_line(c.line, "185.65.134.66", c.route), c.pinned) << c.line;

  // The same question asked through netstat: a pinned line gives true, the bare table false, and a
  // failed netstat an error, so an unreadable table is not taken for a missing route. The invalid
  // relay is refused before netstat runs, which leaves three calls.
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  const Argv inet = {"netstat", "-rna", "-f", "inet"};
  fake.answer(inet, macos::NETSTAT_INET + "185.65.134.66      192.168.1.1        UGHS        en0\n", "", 0, 1);
  fake.answer(inet, macos::NETSTAT_INET, "", 0, 2);
  fake.answer(inet, "", "netstat: sysctl: Operation not permitted\n", 1, 3);
  EXPECT_EQ(relay_route_present(runner, "185.65.134.66", wifi).value(), true);
  EXPECT_EQ(relay_route_present(runner, "185.65.134.66", wifi).value(), false);
  EXPECT_EQ(relay_route_present(runner, "185.65.134.66", wifi).error(),
            "netstat -rna -f inet: netstat: sysctl: Operation not permitted");
  EXPECT_EQ(relay_route_present(runner, "-f", wifi).error(), "invalid relay address: -f");
  EXPECT_EQ(fake.calls(), (std::vector<Argv>(3, inet)));
}

TEST(RemoveBypassRoutes, DeletesBothFamiliesAndCountsIpv4Leftovers) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  const Argv inet = {"netstat", "-rna", "-f", "inet"};
  fake.answer(inet, macos::NETSTAT_INET, "", 0, 1);
  fake.answer(inet, macos::NETSTAT_INET, "", 0, 2); // one route refused to go
  fake.answer({"netstat", "-rna", "-f", "inet6"}, macos::NETSTAT_INET6);

  auto left = remove_bypass_routes(runner, "en0", "185.65.134.66");
  EXPECT_EQ(left, (std::vector<std::string>{"192.0.2.7"}));
  EXPECT_EQ(fake.calls(), (std::vector<Argv>{
                              inet,
                              {"route", "-q", "-n", "delete", "-inet", "-host", "192.0.2.7", "-ifscope", "en0"},
                              {"route", "-q", "-n", "delete", "-inet", "-host", "192.0.2.7"},
                              {"netstat", "-rna", "-f", "inet6"},
                              {"route", "-q", "-n", "delete", "-inet6", "-host", "2001:db8::5", "-ifscope", "en0"},
                              {"route", "-q", "-n", "delete", "-inet6", "-host", "2001:db8::5"},
                              {"route", "-q", "-n", "delete", "-inet6", "-host", "fe80::1", "-ifscope", "en0"},
                              {"route", "-q", "-n", "delete", "-inet6", "-host", "fe80::1"},
                              inet,
                          }));
}

// The failing netstat still prints a table full of routes, which shows that its exit status
// decides and its output is ignored. An empty result can therefore also mean that the table could
// not be read.
TEST(RemoveBypassRoutes, NetstatFailureReadsAsNoRoutes) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  fake.answer({"netstat"}, macos::NETSTAT_INET, "netstat: sysctl: Operation not permitted\n", 1);
  EXPECT_TRUE(remove_bypass_routes(runner, "en0", "185.65.134.66").empty());
  EXPECT_EQ(fake.calls().size(), 3u); // inet, inet6 and the recount: no deletes
  EXPECT_TRUE(host_routes(runner, "en0", "185.65.134.66", "inet").empty());
}

} // namespace
