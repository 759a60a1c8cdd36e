#include "tunnel/tunnel_routes.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_macos.hpp"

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
