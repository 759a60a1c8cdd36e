#include "tunnel/tunnel_routes.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_macos.hpp"
#include "tindrell/testing/scripted_runner.hpp"

namespace tindrell::tunnel {
namespace {

using Argv = std::vector<std::string>;
using ::testing::ElementsAreArray;

const std::vector<Argv> FLUSH_CACHE = {{"dscacheutil", "-flushcache"}, {"killall", "-HUP", "mDNSResponder"}};

std::vector<Argv> routes_with(const char *verb, const std::vector<std::pair<const char *, const char *>> &routes,
                              const char *interface = "utun10") {
  std::vector<Argv> out;
  for (auto [family, destination] : routes)
    out.push_back({"route", "-q", "-n", verb, family, destination, "-interface", interface});
  return out;
}

// What a removal runs: every route either kind of tunnel adds, in the
// list's order, then the DNS servers' host routes the list does not hold,
// then the relay's host route and the DNS cache flush.
std::vector<Argv> removal(const char *interface, const char *relay,
                          const std::vector<std::pair<const char *, const char *>> &dns_routes = {}) {
  std::vector<Argv> out = routes_with("delete",
                                      {{"-inet", "0.0.0.0/1"},
                                       {"-inet", "128.0.0.0/1"},
                                       {"-inet", "10.64.0.1/32"},
                                       {"-inet6", "::/1"},
                                       {"-inet6", "8000::/1"}},
                                      interface);
  for (const Argv &a : routes_with("delete", dns_routes, interface))
    out.push_back(a);
  out.push_back({"route", "-q", "-n", "delete", "-inet", relay});
  out.insert(out.end(), FLUSH_CACHE.begin(), FLUSH_CACHE.end());
  return out;
}

bool is_add(const Argv &a) { return a.size() > 3 && a[0] == "route" && a[3] == "add"; }

// Each kind of tunnel adds its routes from the list, in its order, the full
// one then a host route for each of its DNS servers; the removal takes away
// every route either kind adds and then the relay's host route, once,
// whatever the tunnel got to add.
TEST(TunnelRoutes, WhatIsAddedIsWhatIsRemoved) {
  const auto full = routes_with(
      "add", {{"-inet", "0.0.0.0/1"}, {"-inet", "128.0.0.0/1"}, {"-inet6", "::/1"}, {"-inet6", "8000::/1"}});
  const auto bootstrap = routes_with("add", {{"-inet", "10.64.0.1/32"}});
  const std::vector<std::string> dns = {"10.64.0.1", "fc00:bbbb::1", "100.64.0.3"};
  const auto dns_adds =
      routes_with("add", {{"-inet", "10.64.0.1/32"}, {"-inet6", "fc00:bbbb::1/128"}, {"-inet", "100.64.0.3/32"}});
  std::vector<Argv> full_with_dns = full;
  full_with_dns.insert(full_with_dns.end(), dns_adds.begin(), dns_adds.end());
  // 10.64.0.1/32 is in the list already: removed once, in the list's place.
  const auto removed_with_dns =
      removal("utun10", "192.0.2.10", {{"-inet6", "fc00:bbbb::1/128"}, {"-inet", "100.64.0.3/32"}});
  struct Case {
    const char *name;
    bool bootstrap;
    std::vector<std::string> dns;
    std::optional<Argv> failing_add;
    std::vector<Argv> adds; // the add commands run
    std::vector<Argv> removed;
  } cases[] = {
      {"full", false, {}, std::nullopt, full, removal("utun10", "192.0.2.10")},
      {"bootstrap", true, {}, std::nullopt, bootstrap, removal("utun10", "192.0.2.10")},
      {"full, stopped at its second route", false, {}, full[1], {full[0], full[1]}, removal("utun10", "192.0.2.10")},
      {"nothing added", false, {}, full[0], {full[0]}, removal("utun10", "192.0.2.10")},
      {"full, with its DNS servers", false, dns, std::nullopt, full_with_dns, removed_with_dns},
      {"full, stopped at a DNS server",
       false,
       dns,
       dns_adds[1],
       {full[0], full[1], full[2], full[3], dns_adds[0], dns_adds[1]},
       removed_with_dns},
      {"bootstrap: its removal tries the DNS servers' routes too", true, dns, std::nullopt, bootstrap,
       removed_with_dns},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Argv> &removed = c.removed;
    fakes::FakeMacos fake;
    SystemProgramRunner runner;
    if (c.failing_add) fake.answer(*c.failing_add, "", "route: File exists\n", 1);
    std::size_t added = 0;
    {
      TunnelRoutes routes(runner, "utun10", "192.0.2.10", {"en0", "192.168.1.1"}, c.dns);
      EXPECT_EQ(routes.add(c.bootstrap).ok(), !c.failing_add);
      added = fake.calls().size();
      TunnelRoutes moved = std::move(routes); // only the routes moved to remove anything
    }
    const auto calls = fake.calls();
    std::vector<Argv> adds;
    std::copy_if(calls.begin(), calls.begin() + added, std::back_inserter(adds), is_add);
    EXPECT_EQ(adds, c.adds);
    EXPECT_THAT(std::vector<Argv>(calls.begin() + added, calls.end()), ElementsAreArray(removed));

    // Every route added is removed, once; those of the list in the order
    // they were added (a DNS server's may be the list's own).
    std::ptrdiff_t last = -1;
    for (Argv route : adds) {
      route[3] = "delete";
      auto at = std::find(removed.begin(), removed.end(), route) - removed.begin();
      EXPECT_LT(at, static_cast<std::ptrdiff_t>(removed.size())) << route[5];
      EXPECT_EQ(std::count(removed.begin(), removed.end(), route), 1) << route[5];
      if (!c.dns.empty()) continue;
      EXPECT_GT(at, last) << route[5];
      last = at;
    }
  }
}

// A laptop's link goes down and comes back. While no physical default route
// exists, the relay's packets must not follow the split routes into the
// tunnel (the engine would send its own packets to itself for as long as
// the link stays down): the relay is held back by a blackhole route. When
// the link returns, the relay is pinned again and the caller told, since
// the engine's session did not survive its packets going nowhere.
TEST(TunnelRoutes, ALinkThatGoesAndComesBack) {
  const std::string get_default = "route -n get -inet default";
  const std::string wifi = "interface: en0\ngateway: 192.168.1.1\n";
  const std::string pinned_line = "192.0.2.10         192.168.1.1        UGHS       en0\n";
  const std::string hold_back = "route -q -n add -inet 192.0.2.10 127.0.0.1 -blackhole";
  const std::string pin = "route -q -n add -inet 192.0.2.10 192.168.1.1";
  struct Pass {
    const char *name;
    std::string route_output; // empty: no default route
    std::string table;        // the IPv4 table
    std::vector<std::string> adds;
    RouteFollow follow;
  };
  const Pass day[] = {
      {"connected", wifi, pinned_line, {}, RouteFollow::kept},
      {"link down", "", "", {hold_back}, RouteFollow::kept},
      {"still down", "", "192.0.2.10 127.0.0.1 UGHSB lo0\n", {}, RouteFollow::kept},
      // On the Mac the split routes answer for "default" once the physical
      // one has gone.
      {"still down, the tunnel's own route", "interface: utun10\n", "", {}, RouteFollow::kept},
      {"link back", wifi, "", {pin}, RouteFollow::restored},
      {"connected again", wifi, pinned_line, {}, RouteFollow::kept},
      // Down and up between two looks: the relay's route went all the same.
      {"bounced", wifi, "", {pin}, RouteFollow::restored},
      // The default route gone but the relay's route still there: nothing
      // loops, nothing to hold back.
      {"default gone, relay route kept", "", pinned_line, {}, RouteFollow::kept},
      {"default back", wifi, pinned_line, {}, RouteFollow::kept},
  };
  tindrell::testing::ScriptedRunner runner;
  TunnelRoutes routes(runner, "utun10", "192.0.2.10", {"en0", "192.168.1.1"});
  for (const Pass &pass : day) {
    SCOPED_TRACE(pass.name);
    runner.answer(get_default, pass.route_output, pass.route_output.empty() ? "route: not in table" : "",
                  pass.route_output.empty() ? 1 : 0);
    runner.answer("netstat -rna -f inet", pass.table);
    runner.clear();
    EXPECT_EQ(routes.follow_default_route(), pass.follow);
    std::vector<std::string> adds;
    for (const std::string &line : runner.lines())
      if (line.starts_with("route -q -n add")) adds.push_back(line);
    EXPECT_EQ(adds, pass.adds);
    EXPECT_EQ(routes.pinned(), (DefaultRoute{"en0", "192.168.1.1"}));
  }
}

// Assigning over routes removes them before taking the others over, and the
// others are removed once, when their new holder goes.
TEST(TunnelRoutes, AssigningOverRoutesRemovesThemFirst) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  {
    TunnelRoutes first(runner, "utun10", "192.0.2.10", {"en0", "192.168.1.1"});
    TunnelRoutes second(runner, "utun11", "192.0.2.11", {"en0", "192.168.1.1"});
    first = std::move(second);
    EXPECT_THAT(fake.calls(), ElementsAreArray(removal("utun10", "192.0.2.10")));
  }
  std::vector<Argv> both = removal("utun10", "192.0.2.10");
  for (const Argv &a : removal("utun11", "192.0.2.11"))
    both.push_back(a);
  EXPECT_THAT(fake.calls(), ElementsAreArray(both));
}

} // namespace
} // namespace tindrell::tunnel
