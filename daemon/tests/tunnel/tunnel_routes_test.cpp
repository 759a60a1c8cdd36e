#include "tunnel/tunnel_routes.hpp"

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tindrell::tunnel {
namespace {

using ::testing::ElementsAreArray;

// Keeps every command line; the lines in `failing` exit with status 1.
class Recorder final : public CommandRunner {
public:
  CommandOutcome run(const Command &command) override {
    std::string line = command.program;
    for (const std::string &a : command.args)
      line += " " + a;
    lines.push_back(line);
    CommandOutcome outcome;
    if (failing.count(line)) {
      outcome.exit_code = 1;
      outcome.err = "route: File exists";
    }
    return outcome;
  }
  std::vector<std::string> lines;
  std::set<std::string> failing;
};

const std::vector<std::string> FLUSH_CACHE = {"dscacheutil -flushcache", "killall -HUP mDNSResponder"};

std::vector<std::string> with_verb(const char *verb, const std::vector<std::pair<const char *, const char *>> &routes) {
  std::vector<std::string> lines;
  for (auto [family, destination] : routes)
    lines.push_back(std::string("route -q -n ") + verb + " " + family + " " + destination + " -interface utun10");
  return lines;
}

// Each kind of tunnel adds its routes from the list and in its order; the
// removal takes away every route either kind adds, in the list's order, and
// then the relay's host route, once, whatever the tunnel got to add.
TEST(TunnelRoutes, WhatIsAddedIsWhatIsRemoved) {
  const auto full =
      with_verb("add", {{"-inet", "0.0.0.0/1"}, {"-inet", "128.0.0.0/1"}, {"-inet6", "::/1"}, {"-inet6", "8000::/1"}});
  const auto bootstrap = with_verb("add", {{"-inet", "10.64.0.1/32"}});
  std::vector<std::string> removal = with_verb("delete", {{"-inet", "0.0.0.0/1"},
                                                          {"-inet", "128.0.0.0/1"},
                                                          {"-inet", "10.64.0.1/32"},
                                                          {"-inet6", "::/1"},
                                                          {"-inet6", "8000::/1"}});
  removal.push_back("route -q -n delete -inet 192.0.2.10");
  removal.insert(removal.end(), FLUSH_CACHE.begin(), FLUSH_CACHE.end());

  struct Case {
    const char *name;
    bool bootstrap;
    std::optional<std::string> failing_add;
    std::vector<std::string> adds; // the add commands run
  } cases[] = {
      {"full", false, std::nullopt, full},
      {"bootstrap", true, std::nullopt, bootstrap},
      {"full, stopped at its second route", false, full[1], {full[0], full[1]}},
      {"nothing added", false, full[0], {full[0]}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder runner;
    if (c.failing_add) runner.failing.insert(*c.failing_add);
    std::size_t added = 0;
    {
      TunnelRoutes routes(runner, "utun10", "192.0.2.10", {"en0", "192.168.1.1"});
      EXPECT_EQ(routes.add(c.bootstrap).ok(), !c.failing_add);
      added = runner.lines.size();
      TunnelRoutes moved = std::move(routes); // only the routes moved to remove anything
    }
    std::vector<std::string> adds;
    std::copy_if(runner.lines.begin(), runner.lines.begin() + added, std::back_inserter(adds),
                 [](const std::string &l) { return l.starts_with("route -q -n add"); });
    EXPECT_EQ(adds, c.adds);
    EXPECT_THAT(std::vector<std::string>(runner.lines.begin() + added, runner.lines.end()), ElementsAreArray(removal));

    // Every route added is removed, and in the order it was added.
    std::ptrdiff_t last = -1;
    for (std::string line : adds) {
      line.replace(0, std::string("route -q -n add").size(), "route -q -n delete");
      auto at = std::find(removal.begin(), removal.end(), line) - removal.begin();
      EXPECT_LT(at, static_cast<std::ptrdiff_t>(removal.size())) << line;
      EXPECT_GT(at, last) << line;
      last = at;
    }
  }
}

// The list is the one both kinds add from: each of its routes is added by
// exactly one kind of tunnel.
TEST(TunnelRoutes, EachRouteOfTheListBelongsToOneKind) {
  for (bool bootstrap : {true, false}) {
    Recorder runner;
    TunnelRoutes routes(runner, "utun10", "192.0.2.10", {"en0", "192.168.1.1"});
    ASSERT_TRUE(routes.add(bootstrap));
    std::size_t expected = std::count_if(TUNNEL_ROUTES.begin(), TUNNEL_ROUTES.end(),
                                         [&](const TunnelRoute &r) { return r.bootstrap == bootstrap; });
    EXPECT_EQ(std::count_if(runner.lines.begin(), runner.lines.end(),
                            [](const std::string &l) { return l.starts_with("route -q -n add"); }),
              static_cast<std::ptrdiff_t>(expected));
  }
}

TEST(TunnelRoutes, AssigningOverRoutesRemovesThemFirst) {
  Recorder runner;
  TunnelRoutes first(runner, "utun10", "192.0.2.10", {"en0", "192.168.1.1"});
  TunnelRoutes second(runner, "utun11", "192.0.2.11", {"en0", "192.168.1.1"});
  first = std::move(second);
  EXPECT_EQ(runner.lines.front(), "route -q -n delete -inet 0.0.0.0/1 -interface utun10");
  EXPECT_EQ(runner.lines.size(), TUNNEL_ROUTES.size() + 1 + FLUSH_CACHE.size());
  runner.lines.clear();
  { TunnelRoutes gone = std::move(first); }
  EXPECT_EQ(runner.lines.front(), "route -q -n delete -inet 0.0.0.0/1 -interface utun11");
  EXPECT_EQ(runner.lines.size(), TUNNEL_ROUTES.size() + 1 + FLUSH_CACHE.size());
}

} // namespace
} // namespace tindrell::tunnel
