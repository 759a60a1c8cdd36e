#include "tunnel/owners.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tindrell/testing/scripted_runner.hpp"

namespace tindrell::tunnel {
namespace {

using tindrell::testing::ScriptedRunner;

const DnsBackup MACHINE_DNS = {{"Wi-Fi", {"192.168.1.1"}}};

// What the machine looks like to the owners: a tunnel held or not, rules
// loaded for it or as a block or none, and the machine's DNS servers held
// while a tunnel's replace them.
struct Machine {
  ScriptedRunner runner;
  std::optional<LiveTunnel> tunnel;
  KillSwitch kill_switch;
  DnsOverride dns{MACHINE_DNS};
  int saves = 0;

  Owners owners() {
    return Owners(tunnel, kill_switch, dns, runner, [this] {
      ++saves;
      return Result<void>();
    });
  }
  bool tunnel_down() const {
    for (const std::string &line : runner.lines())
      if (line == "route -q -n delete -inet 0.0.0.0/1 -interface utun10") return true;
    return false;
  }
};

enum class Rules { none, block, tunnel };

void set_up(Machine &m, bool tunnel, Rules rules) {
  if (tunnel) m.tunnel.emplace(TunnelRoutes(m.runner, "utun10", "", {}));
  if (rules == Rules::block) m.kill_switch = KillSwitch::holding_block(PfReference(m.runner, "100"));
  if (rules == Rules::tunnel) m.kill_switch = KillSwitch::holding_tunnel_rules(PfReference(m.runner, "100"));
}

Rules rules_of(const KillSwitch &k) { return k.blocking() ? Rules::block : k.guarding() ? Rules::tunnel : Rules::none; }

// The owner's transitions, each from the states it meets: what becomes of
// the tunnel, the rules and the machine's DNS servers.
TEST(Owners, Transitions) {
  struct Case {
    const char *name;
    bool tunnel;
    Rules rules;
    std::function<void(Owners &)> operation;
    bool tunnel_after;
    Rules rules_after;
    bool dns_back;
  };
  const auto drop_tunnel = [](Owners &o) { o.drop_tunnel(); };
  const auto lift = [](Owners &o) { o.lift(); };
  const auto drop_all = [](Owners &o) { o.drop_all(); };
  const auto keep = [](Owners &o) { o.keep_across_restart(); };
  const auto settle = [](Owners &o) { o.settle_dns(); };
  const auto unwanted_off = [](Owners &o) { (void)o.lift_unwanted_block(false); };
  const auto unwanted_on = [](Owners &o) { (void)o.lift_unwanted_block(true); };
  const Case cases[] = {
      {"a guarded tunnel drops: its rules block, its DNS stays", true, Rules::tunnel, drop_tunnel, false, Rules::block,
       false},
      {"a tunnel without rules drops: DNS back", true, Rules::none, drop_tunnel, false, Rules::none, true},
      {"lift under a block: DNS back", false, Rules::block, lift, false, Rules::none, true},
      {"lift under a tunnel: it keeps its DNS", true, Rules::tunnel, lift, true, Rules::none, false},
      {"everything goes", true, Rules::tunnel, drop_all, false, Rules::none, true},
      // The rules stay loaded for the next start; this run lets go of them.
      {"a stop that keeps the rules keeps the DNS", true, Rules::tunnel, keep, false, Rules::none, false},
      {"settle behind a block changes nothing", false, Rules::block, settle, false, Rules::block, false},
      {"settle with nothing held: DNS back", false, Rules::none, settle, false, Rules::none, true},
      {"switched off, block loaded: lifted", false, Rules::block, unwanted_off, false, Rules::none, true},
      {"switched on, block loaded: stays", false, Rules::block, unwanted_on, false, Rules::block, false},
      {"switched off, tunnel guarded: stays", true, Rules::tunnel, unwanted_off, true, Rules::tunnel, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    set_up(m, c.tunnel, c.rules);
    Owners owners = m.owners();
    c.operation(owners);
    EXPECT_EQ(m.tunnel.has_value(), c.tunnel_after);
    EXPECT_EQ(m.tunnel_down(), c.tunnel && !c.tunnel_after);
    EXPECT_EQ(rules_of(m.kill_switch), c.rules_after);
    EXPECT_EQ(!m.dns.holds_backup(), c.dns_back);
    // The record is written down whenever the DNS backup went.
    if (c.dns_back) {
      EXPECT_GT(m.saves, 0);
    }
  }
}

// The stop that keeps the rules gives no reference back: it stays on record
// for the next start, which gives it back once its own rules are in.
TEST(Owners, KeepAcrossRestartLeavesTheReferenceOnRecord) {
  Machine m;
  set_up(m, true, Rules::tunnel);
  Owners owners = m.owners();
  owners.keep_across_restart();
  EXPECT_EQ(m.kill_switch.stored(), std::vector<std::string>{"100"});
  for (const std::string &line : m.runner.lines())
    EXPECT_EQ(line.find("pfctl"), std::string::npos) << line;
}

TEST(Owners, LiftUnwantedBlockSaysWhetherItLifted) {
  Machine m;
  set_up(m, false, Rules::block);
  Owners owners = m.owners();
  EXPECT_FALSE(owners.lift_unwanted_block(true));
  EXPECT_TRUE(owners.lift_unwanted_block(false));
  EXPECT_FALSE(owners.lift_unwanted_block(false));
}

// A tunnel that never came up goes as a held one does: its rules stay and
// block, and the machine's DNS servers stay for the caller to settle.
TEST(Owners, UnfinishedTunnelLeavesItsRulesBlocking) {
  Machine m;
  set_up(m, false, Rules::tunnel);
  Owners owners = m.owners();
  owners.drop_unfinished(LiveTunnel(TunnelRoutes(m.runner, "utun10", "", {})));
  EXPECT_TRUE(m.tunnel_down());
  EXPECT_TRUE(m.kill_switch.blocking());
  EXPECT_TRUE(m.dns.holds_backup());
  owners.settle_dns();
  EXPECT_TRUE(m.dns.holds_backup()) << "the block still holds the tunnel's servers";
}

} // namespace
} // namespace tindrell::tunnel
