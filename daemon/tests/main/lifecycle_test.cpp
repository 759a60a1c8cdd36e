/*
 * Checks what happens to the packet filter rules, their references, the DNS servers and the state
 * file when the daemon starts, stops or disconnects. Most tests build a state from held_store,
 * hand it to recover, shutdown or disconnect, and compare the commands the scripted runner noted,
 * the state in memory and the file on disk. The order of commands matters as much as their
 * presence, so several tests compare positions in that list. A crash is played by dropping a state
 * without a further save and calling recover on what load_store reads back. shutdown returns the
 * lock on the shared state, and the tests read the final state through it.
 */
#include "main/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/backoff.hpp"
#include "main/startup.hpp"
#include "main/state_file.hpp"
#include "service_fixture.hpp"

namespace tindrell::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ServiceFixture;

// These are compared with whole command lines, program and arguments joined by single spaces, so a
// changed argument order in the daemon shows up as a missing command.
const std::string FLUSH = "pfctl -a com.apple/tindrell -F all";
const std::string LOAD = "pfctl -a com.apple/tindrell -f -";
const std::string RESTORE_DNS = "networksetup -setdnsservers Wi-Fi 192.168.1.1";

// One relay for each way startup_block_relays can treat an entry: an address with a port of its
// own, a host name, an address already on 443, and a relay that is offline.
api::Relays stored_relays() {
  api::Relays relays;
  relays.relays = {api::Relay{"a", "SE", "Sweden", "Malmo", "185.65.135.1", 40000, "k", true},
                   api::Relay{"b", "SE", "Sweden", "Malmo", "se2.example", 40000, "k", true},
                   api::Relay{"c", "DE", "Germany", "Berlin", "185.65.135.3", 443, "k", true},
                   api::Relay{"d", "US", "USA", "Ashburn", "198.51.100.9", 9000, "k", false}};
  return relays;
}

// Sets all three flags that keep_rules asks for, so a test gets the opposite case by lowering just
// one of them. The token and the DNS backup stand for what an earlier run left behind.
Store held_store() {
  Store store;
  store.kill_switch = true;
  store.should_connect = true;
  store.protected_ = true;
  store.pf_tokens = {"100"};
  store.relays = stored_relays();
  store.dns = tunnel::DnsOverride(tunnel::DnsBackup{{"Wi-Fi", {"192.168.1.1"}}});
  return store;
}

// The held record before any tunnel changed the DNS servers.
DaemonState held_state_without_dns() {
  DaemonState state;
  state.store = held_store();
  // With no backup on record, the next apply has to take one from the machine itself, which is
  // what the crash tests need.
  state.store.dns = tunnel::DnsOverride();
  return state;
}

class LifecycleTest : public ServiceFixture {};

TEST_F(LifecycleTest, KeepRulesNeedsAllThree) {
  // Walks all eight combinations, one bit per flag. For example, 5 sets kill_switch and protected_
  // but not should_connect, and the rules are then not kept; 7 sets all three.
  for (int bits = 0; bits < 8; ++bits) {
    Store store;
    store.kill_switch = bits & 1;
    store.should_connect = bits & 2;
    store.protected_ = bits & 4;
    EXPECT_EQ(keep_rules(store), bits == 7) << bits;
  }
}

TEST_F(LifecycleTest, StartupWithRulesToHold) {
  DaemonState state = recover(services(), LoadedStore{held_store(), false}, api::ApiClient{});
  auto lines = runner.lines();
  // No flush, the new block loaded before the old reference goes, and the
  // last tunnel's DNS servers left in place behind it.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), RESTORE_DNS), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), FLUSH), 0);
  auto load = std::find(lines.begin(), lines.end(), LOAD);
  auto release = std::find(lines.begin(), lines.end(), "pfctl -X 100");
  ASSERT_NE(load, lines.end());
  ASSERT_NE(release, lines.end());
  EXPECT_LT(load, release);
  // The token now held is not the stored 100, so it belongs to the reference taken by this start.
  EXPECT_EQ(state.kill_switch.held(), "555");
  EXPECT_TRUE(state.kill_switch.blocking());
  EXPECT_EQ(state.tunnel, Tunnel(Tunnel::Error{"Reconnecting. Traffic is blocked until then."}));
  EXPECT_EQ(state.store.dns.backup(), held_store().dns.backup());
  std::string saved = saved_file();
  // The new reference is on record at once, the released one no longer.
  EXPECT_THAT(saved, HasSubstr(R"("pf_token": "555")"));
  // The whole list is decoded as well, since a leftover 100 beside the new token would not show in
  // the single "pf_token" value.
  EXPECT_EQ(decode_store(saved).value().pf_tokens, std::vector<std::string>{"555"});
  EXPECT_THAT(saved, HasSubstr(R"("protected": true)"));
  EXPECT_THAT(saved, HasSubstr(R"("192.168.1.1")"));
  // The first load worked, so there was no wait for a retry.
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(LifecycleTest, StartupBlockWithoutANewTokenKeepsTheOldOne) {
  // The rules loaded, but the enable step gave no token: the stored one is
  // then the only reference that keeps the packet filter on.
  runner.answer("pfctl -E", "", "pf already enabled\n");
  DaemonState state = recover(services(), LoadedStore{held_store(), false}, api::ApiClient{});
  auto lines = runner.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), LOAD), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pfctl -X 100"), 0);
  EXPECT_EQ(state.kill_switch.held(), "100");
  EXPECT_TRUE(state.kill_switch.blocking());
  EXPECT_EQ(state.kill_switch.stored(), std::vector<std::string>{"100"});
  EXPECT_EQ(state.tunnel, Tunnel(Tunnel::Error{"Reconnecting. Traffic is blocked until then."}));
  EXPECT_THAT(saved_file(), HasSubstr(R"("protected": true)"));
  // A later clean stop hands that same token to the next start.
  SharedState shared(std::move(state));
  auto held = shutdown(shared, runner);
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)->kill_switch.stored(), std::vector<std::string>{"100"});
  EXPECT_THAT(saved_file(), HasSubstr(R"("pf_token": "100")"));
}

TEST_F(LifecycleTest, StartupBlockPassesEachOnlineRelayOnItsOwnPorts) {
  // Names are not resolved; an offline relay (here any host on port 9000)
  // is no way out.
  EXPECT_EQ(startup_block_relays(held_store()),
            (std::vector<tunnel::RelayPass>{{"185.65.135.1", {40000, 443, 53}}, {"185.65.135.3", {443, 53}}}));
  EXPECT_TRUE(startup_block_relays(Store{}).empty());
}

TEST_F(LifecycleTest, StartupBlockThatCannotBeLoaded) {
  // The load fails with exit status 1 at every attempt, so recover runs out of tries.
  runner.answer(LOAD, "", "pfctl: DIOCADDRULE: Operation not permitted", 1);
  ::testing::internal::CaptureStderr();
  DaemonState state = recover(services(), LoadedStore{held_store(), false}, api::ApiClient{});
  std::string err = ::testing::internal::GetCapturedStderr();
  auto lines = runner.lines();
  // Five attempts have four waits of one second between them; there is no wait after the last one.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), LOAD), 5);
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(1)));
  // No new block took the place of the old rules, so the reference that goes with them must not be
  // given back.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pfctl -X 100"), 0);
  ASSERT_TRUE(state.tunnel.is<Tunnel::Error>());
  const std::string &message = state.tunnel.get<Tunnel::Error>()->message;
  EXPECT_THAT(message, ::testing::StartsWith("Traffic could not be blocked ("));
  EXPECT_THAT(message, ::testing::EndsWith("). Reconnecting."));
  EXPECT_THAT(err, HasSubstr("kill switch: "));
  // stored() and held() differ here: token 100 is still on record for a later start to deal with,
  // while this run has no reference in hand and no block of its own.
  EXPECT_EQ(state.kill_switch.stored(), std::vector<std::string>{"100"});
  EXPECT_FALSE(state.kill_switch.blocking());
  EXPECT_FALSE(state.kill_switch.held());
  EXPECT_THAT(saved_file(), HasSubstr(R"("pf_token": "100")"));
}

TEST_F(LifecycleTest, StartupWithoutRulesToHold) {
  Store store = held_store();
  // One lowered flag is enough for keep_rules to refuse, although should_connect and protected_
  // are still set.
  store.kill_switch = false;
  DaemonState state = recover(services(), LoadedStore{store, false}, api::ApiClient{});
  auto lines = runner.lines();
  ASSERT_GE(lines.size(), 3u);
  // With no rules to stay behind, the machine's DNS servers go back before the flush. disconnect
  // does it the other way round and flushes first.
  EXPECT_EQ(lines[0], RESTORE_DNS);
  auto flush = std::find(lines.begin(), lines.end(), FLUSH);
  ASSERT_NE(flush, lines.end());
  // The release comes directly after the flush, so the reference is given back once the rules it
  // served are gone.
  EXPECT_EQ(*(flush + 1), "pfctl -X 100");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), LOAD), 0);
  EXPECT_FALSE(state.store.protected_);
  EXPECT_TRUE(state.kill_switch.stored().empty());
  // Only the rules are given up. The wish to connect stays, so a restart does not count as a
  // disconnect.
  EXPECT_TRUE(state.store.should_connect);
  EXPECT_TRUE(state.tunnel.is<Tunnel::Disconnected>());
  EXPECT_THAT(saved_file(), HasSubstr(R"("protected": false)"));
}

// A status may come before the first refresh, and behind the block that
// refresh does not run: from the start the account shown is the stored one.
TEST_F(LifecycleTest, StartupShowsTheStoredAccount) {
  struct Case {
    const char *what;
    bool kill_switch;
    std::optional<std::string> account;
    std::optional<bool> active;
    std::optional<Account> expected;
  };
  const Case cases[] = {
      {"behind the block", true, "1234567890123456", true, Account{"3456", 30, true}},
      {"without the block", false, "1234567890123456", false, Account{"3456", 30, false}},
      {"logged out", true, std::nullopt, true, std::nullopt},
      {"nothing stored of the account", true, "1234567890123456", std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Store store = held_store();
    store.kill_switch = c.kill_switch;
    store.account_number = c.account;
    // Thirty days and one minute ahead comes out as 30 days left: whole days are counted and the
    // rest is dropped. Rounding up would give 31.
    store.account_expires = clock.unix + 30 * 86'400 + 60;
    store.account_active = c.active;
    DaemonState state = recover(services(), LoadedStore{store, false}, api::ApiClient{});
    // Makes sure that each case really ran with or without the block, since the account must be
    // shown in both.
    EXPECT_EQ(state.kill_switch.blocking(), c.kill_switch);
    EXPECT_EQ(state.cached_account, c.expected);
  }
}

TEST_F(LifecycleTest, FirstStartWritesTheDefaultRecord) {
  // Without the folder, recover has to create it, which lets the check below see the permissions
  // it is given: everything for the owner and nothing for others.
  std::filesystem::remove_all(dir);
  DaemonState state = recover(services(), LoadedStore{}, api::ApiClient{});
  // The empty record has no DNS backup and no token, so there is nothing to restore or release.
  // The flush still runs, as rules may be loaded that no record mentions.
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{FLUSH}));
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(decode_store(saved_file()).value(), Store{});
}

TEST_F(LifecycleTest, ShutdownKeepsTheRulesWhenTheyMustHold) {
  DaemonState state;
  state.store = held_store();
  // The tunnel's token differs from the 100 in the stored record, so the checks below can tell
  // which of the two is saved.
  guarded_tunnel(state, "200");
  SharedState shared(std::move(state));
  auto held = shutdown(shared, runner);
  ASSERT_TRUE(held);
  DaemonState &after = **held;
  EXPECT_FALSE(after.live_tunnel);
  // The list to save comes from the kill switch and not from the record's older pf_tokens;
  // otherwise the file would name 100 and the next start could not release 200.
  EXPECT_EQ(after.kill_switch.stored(), std::vector<std::string>{"200"});
  auto lines = runner.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), FLUSH), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pfctl -X 200"), 0);
  // The tunnel's DNS servers stay with the rules; the backup is saved for
  // the start or command that lifts them.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), RESTORE_DNS), 0);
  // Keeping the rules does not keep the tunnel: its routes are still taken down.
  EXPECT_THAT(lines, ::testing::Contains("route -q -n delete -inet 0.0.0.0/1 -interface utun10"));
  EXPECT_THAT(saved_file(), HasSubstr(R"("pf_token": "200")"));
  EXPECT_EQ(decode_store(saved_file()).value().dns.backup(), held_store().dns.backup());
}

TEST_F(LifecycleTest, ShutdownKeepsAStoredTokenWhenNoNewerOneIsHeld) {
  // The start-up block failed, so the old rules and their token are the
  // only ones: the stop must not forget that token.
  DaemonState state;
  state.store = held_store();
  state.store.dns = tunnel::DnsOverride();
  // A kill switch built from stored tokens alone, with no block loaded, as a failed start-up block
  // leaves it.
  state.kill_switch = tunnel::KillSwitch({"100"});
  SharedState shared(std::move(state));
  auto held = shutdown(shared, runner);
  EXPECT_EQ((*held)->kill_switch.stored(), std::vector<std::string>{"100"});
  EXPECT_THAT(saved_file(), HasSubstr(R"("pf_token": "100")"));
}

TEST_F(LifecycleTest, ShutdownUndoesEverythingOtherwise) {
  // The rules go first, whether a tunnel's or the block's.
  struct Case {
    const char *name;
    bool tunnel;
    std::string token;
  };
  for (const Case &c : {Case{"a tunnel's rules", true, "200"}, Case{"the block", false, "300"}}) {
    SCOPED_TRACE(c.name);
    // The runner is shared by both cases; without this, the first line checked below would still
    // be the one from the case before.
    runner.clear();
    DaemonState state;
    state.store = held_store();
    // Lowering this one flag makes keep_rules refuse, so the stop has to undo everything.
    state.store.kill_switch = false;
    state.store.dns = tunnel::DnsOverride();
    if (c.tunnel)
      guarded_tunnel(state, c.token);
    else
      hold_block(state, c.token);
    SharedState shared(std::move(state));
    auto held = shutdown(shared, runner);
    ASSERT_TRUE(held);
    auto lines = runner.lines();
    // In the tunnel's case, this also puts the flush ahead of the commands that take down its
    // routes.
    EXPECT_EQ(lines.front(), FLUSH);
    EXPECT_THAT(lines, ::testing::Contains("pfctl -X " + c.token));
    EXPECT_FALSE((*held)->live_tunnel);
    EXPECT_FALSE((*held)->kill_switch.blocking());
    EXPECT_FALSE((*held)->kill_switch.held());
    // The wish to connect survives a stop.
    EXPECT_TRUE((*held)->store.should_connect);
  }
}

TEST_F(LifecycleTest, ShutdownHoldsTheLockUntilTheEnd) {
  SharedState shared{DaemonState{}};
  // The returned lock is kept in a variable on purpose: the shared state stays locked for as long
  // as it lives.
  auto held = shutdown(shared, runner);
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  std::thread other([&] {
    auto guard = shared.lock();
    got = true;
  });
  // Gives the other thread time to reach the lock. A slow thread cannot make the next check fail,
  // since the flag is still false then too.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  // The lock has to go before the join: the other thread waits for it, and joining first would
  // wait forever.
  held.reset();
  other.join();
  EXPECT_TRUE(got.load());
}

TEST_F(LifecycleTest, DisconnectWithTheStartupBlockHeld) {
  DaemonState state;
  state.store = held_store();
  hold_block(state, "555");
  // The failure count, the far-off next attempt and the cancel flag all start away from their
  // resting values, so the checks at the end show that disconnect itself reset them.
  state.failures = 3;
  state.next_attempt_at = std::chrono::steady_clock::time_point(std::chrono::hours(99));
  CANCEL_REQUESTED = true;
  disconnect(state, runner);
  auto lines = runner.lines();
  // The match is exact, in order and with nothing extra: rules, then their reference, then the DNS
  // servers, and last the resolver caches, which could otherwise go on giving answers from before
  // the change.
  EXPECT_THAT(lines,
              ElementsAre(FLUSH, "pfctl -X 555", RESTORE_DNS, "dscacheutil -flushcache", "killall -HUP mDNSResponder"));
  EXPECT_FALSE(state.store.should_connect);
  EXPECT_FALSE(state.store.protected_);
  EXPECT_FALSE(state.kill_switch.blocking());
  EXPECT_FALSE(state.kill_switch.held());
  EXPECT_TRUE(state.tunnel.is<Tunnel::Disconnected>());
  EXPECT_EQ(state.failures, 0u);
  EXPECT_EQ(state.next_attempt_at, std::nullopt);
  EXPECT_FALSE(CANCEL_REQUESTED.load());
  EXPECT_THAT(saved_file(), HasSubstr(R"("should_connect": false)"));
}

// Every way the machine's DNS servers go back keeps the backup, in memory
// and in the file, until putting them back has worked: a tunnel that comes
// later must never record its own servers as the machine's.
TEST_F(LifecycleTest, FailedDnsRestoreKeepsTheBackup) {
  struct Case {
    const char *name;
    std::function<void(DaemonState &)> restore;
  } cases[] = {
      {"disconnect", [this](DaemonState &state) { disconnect(state, runner); }},
      {"lifting the block", [this](DaemonState &state) { lift_block(state, runner); }},
      {"a failed connect without rules",
       [this](DaemonState &state) {
         // An empty kill switch and a lowered flag leave no rules in place, so the failed connect
         // has to put the DNS servers back. FailedConnectBehindRulesKeepsTheTunnelsDns covers the
         // opposite case.
         state.kill_switch = tunnel::KillSwitch();
         state.store.protected_ = false;
         (void)connect_with_backoff(services(), state, std::nullopt, true);
       }},
      {"start-up without rules to hold",
       [this](DaemonState &state) {
         // Without this, recover would keep the rules and not try to restore the servers at all.
         state.store.kill_switch = false;
         state = recover(services(), LoadedStore{state.store, false}, api::ApiClient{});
       }},
  };
  for (const Case &c : cases) {
    runner.answer(RESTORE_DNS, "", "route: Resource temporarily unavailable", 1, 0);
    DaemonState state;
    state.store = held_store();
    hold_block(state, "555");
    ::testing::internal::CaptureStderr();
    c.restore(state);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Resource temporarily unavailable")) << c.name;
    // Memory and file are checked separately: the first serves a retry in this run, the second a
    // restart.
    EXPECT_EQ(state.store.dns.backup(), held_store().dns.backup()) << c.name;
    EXPECT_EQ(decode_store(saved_file()).value().dns.backup(), held_store().dns.backup()) << c.name;

    // Once it works, the backup is done with.
    runner.answer(RESTORE_DNS, "");
    // The first pass released the block and lowered flags, so the block and both flags are set up
    // again for the second pass. The new token 556 keeps this block apart from the first.
    hold_block(state, "556");
    state.store.protected_ = true;
    state.store.kill_switch = true;
    c.restore(state);
    EXPECT_TRUE(state.store.dns.backup().empty()) << c.name;
    EXPECT_TRUE(decode_store(saved_file()).value().dns.backup().empty()) << c.name;
  }
}

// A service killed right after a tunnel's servers were set finds the
// machine's own in the state file at its next start: it puts them back, or,
// behind rules that stay, leaves the tunnel's in place and keeps the backup.
TEST_F(LifecycleTest, AStartAfterACrashFindsTheMachinesDnsServers) {
  struct Case {
    const char *name;
    bool rules_stay;
    bool restored;
  } cases[] = {{"no rules to hold", false, true}, {"rules that stay", true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    runner.answer("networksetup -listallnetworkservices", "An asterisk (*) denotes that a network service is "
                                                          "disabled.\nWi-Fi\n");
    runner.answer("networksetup -getdnsservers Wi-Fi", "192.168.1.1\n");
    {
      DaemonState crashed = held_state_without_dns();
      // The other two flags stay set from held_store, so this one decides whether recover keeps
      // the rules.
      crashed.store.kill_switch = c.rules_stay;
      ASSERT_TRUE(save_store(crashed));
      // apply calls this once the backup is in the store and before it changes any server. Saving
      // here is what puts the machine's own servers on disk before they are replaced.
      auto applied = crashed.store.dns.apply(runner, "10.64.0.1", "fc00::1", {}, [&]() -> Result<void> {
        EXPECT_TRUE(save_store(crashed));
        return {};
      });
      // Two checks in one: the call did not fail, and the value it gave is true.
      ASSERT_TRUE(applied && *applied);
    } // killed: nothing after the servers changed was saved
    // Drops the commands of the run that was killed, so the count below covers the restart alone.
    runner.clear();
    DaemonState state = recover(services(), load_store(dir), api::ApiClient{});
    auto lines = runner.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), RESTORE_DNS), c.restored ? 1 : 0);
    const tunnel::DnsBackup machine = {{"Wi-Fi", {"192.168.1.1"}}};
    const tunnel::DnsBackup held = c.restored ? tunnel::DnsBackup{} : machine;
    EXPECT_EQ(state.store.dns.backup(), held);
    EXPECT_EQ(decode_store(saved_file()).value().dns.backup(), held);
  }
}

// The machine's network services as networksetup shows and changes them.
class MachineDns final : public tindrell::testing::ScriptedRunner {
public:
  // Service names with their DNS servers; an empty list means that none are set. Tests read it
  // directly to see what the machine ended up with.
  std::map<std::string, std::vector<std::string>> servers{{"Wi-Fi", {"192.168.1.1"}}};

private:
  // Acts on the map instead of giving fixed answers, so a later query sees what an earlier command
  // changed. Programs other than networksetup get a default result and change nothing.
  Answer on_run(const ProgramSpec &spec) override {
    ProgramResult outcome;
    const std::vector<std::string> &a = spec.args;
    if (spec.program != "networksetup" || a.empty()) return outcome;
    if (a[0] == "-listallnetworkservices") {
      outcome.out = "An asterisk (*) denotes that a network service is disabled.\n";
      for (const auto &[name, list] : servers)
        outcome.out += name + "\n";
      return outcome;
    }
    auto service = a.size() >= 2 ? servers.find(a[1]) : servers.end();
    if (service == servers.end())
      return tindrell::testing::exited(4, "", a[1] + " is not a recognized network service.");
    if (a[0] == "-getdnsservers") {
      // A service without servers is answered with a sentence and not with empty output, so the
      // caller must not take that line for an address.
      if (service->second.empty()) outcome.out = "There aren't any DNS Servers set on " + a[1] + ".\n";
      for (const std::string &server : service->second)
        outcome.out += server + "\n";
    } else if (a[0] == "-setdnsservers") {
      service->second.assign(a.begin() + 2, a.end());
      // networksetup takes the word "Empty" in place of addresses to clear the list, so it must
      // not be stored as a server.
      if (service->second == std::vector<std::string>{"Empty"}) service->second.clear();
    }
    return outcome;
  }
};

// The state folder fills just as the backup is saved, and the service is
// killed right after: the machine keeps its own servers, through the
// restart and the next tunnel's coming and going.
TEST_F(LifecycleTest, ABackupThatCouldNotBeSavedLeavesTheMachinesServersInPlace) {
  MachineDns machine;
  Services s = services();
  // The same services as in the other tests, except that commands go to the simulated machine.
  Services on_machine{machine, clock, s.connect, s.rotation, s.probe, s.engine_stats, s.engine_set, s.peers};
  const tunnel::DnsOverride::ServerSets tunnel_sets = {{"10.64.0.1", "fc00::1"}};
  {
    DaemonState crashed = held_state_without_dns();
    crashed.store.kill_switch = false;
    ASSERT_TRUE(save_store(crashed));
    // state.json was just saved as a plain file, so no folder can exist below it. The save then
    // fails whatever rights the test runs with, which a mere change of permissions would not
    // ensure for root.
    const std::string full = dir + "/state.json/folder"; // cannot be written
    ::testing::internal::CaptureStderr();
    auto applied = crashed.store.dns.apply(machine, "10.64.0.1", "fc00::1", tunnel_sets, [&]() -> Result<void> {
      // A failed save is passed on as an error, and apply must then stop before it touches the
      // servers.
      if (save_store(crashed, full)) return {};
      return fail("store: " + crashed.unsaved.value_or(""));
    });
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(applied);
  } // killed
  EXPECT_EQ(machine.servers.at("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});

  // The file still holds the record from before the failed save, without a backup, so recover has
  // no servers to put back.
  DaemonState state = recover(on_machine, load_store(dir), api::ApiClient{});
  auto applied = state.store.dns.apply(machine, "10.64.0.1", "fc00::1", tunnel_sets, [&]() -> Result<void> {
    EXPECT_TRUE(save_store(state));
    return {};
  });
  ASSERT_TRUE(applied && *applied);
  disconnect(state, machine);
  EXPECT_EQ(machine.servers.at("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
}

TEST_F(LifecycleTest, FailedConnectBehindRulesKeepsTheTunnelsDns) {
  DaemonState state;
  state.store = held_store();
  // Held rules are the one thing that sets this apart from the failed connect without rules: the
  // tunnel's servers stay with them, and the backup stays on record.
  hold_block(state, "555");
  (void)connect_with_backoff(services(), state, std::nullopt, true);
  auto lines = runner.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), RESTORE_DNS), 0);
  EXPECT_EQ(state.store.dns.backup(), held_store().dns.backup());
}

// Whatever the disconnect undoes first, a service killed right then must find
// on disk that nothing is wanted any more.
TEST_F(LifecycleTest, DisconnectSavesTheLoweredWishBeforeUndoingAnything) {
  class SavedAtFirstCommand final : public tindrell::testing::ScriptedRunner {
  public:
    explicit SavedAtFirstCommand(std::function<std::string()> read) : read_(std::move(read)) {}
    std::optional<std::string> first;

  private:
    Answer on_run(const ProgramSpec &) override {
      // Reads the file when the first command runs and ignores later ones, so a save that comes
      // too late does not show. An empty optional means that no command ran at all.
      if (!first) first = read_();
      return ProgramResult{};
    }
    std::function<std::string()> read_;
  };
  struct Case {
    const char *name;
    bool live_tunnel;
  };
  for (const Case &c : {Case{"with the block held", false}, Case{"while connected", true}}) {
    SCOPED_TRACE(c.name);
    SavedAtFirstCommand recorder([this] { return saved_file(); });
    DaemonState state;
    state.store = held_store();
    // Puts the raised flags on disk first, so the lowered ones found later must come from a save
    // made by disconnect.
    ASSERT_TRUE(save_store(state));
    if (c.live_tunnel) {
      // The tunnel is put together by hand on the recorder, so that its commands are seen there.
      // Setting it up must not run one, or the recorder would read the file before disconnect has
      // begun.
      tunnel::LiveTunnel live(tunnel::TunnelRoutes(recorder, "utun10", "", {}));
      state.live_tunnel.emplace(std::move(live));
      state.kill_switch = tunnel::KillSwitch::holding_tunnel_rules(tunnel::PfReference(recorder, "200"));
    } else {
      hold_block(state, "555");
    }
    disconnect(state, recorder);
    ASSERT_TRUE(recorder.first);
    // Both flags must already be down at that moment. With either still set, a service killed here
    // would start again with a wish or with rules that the user had given up.
    EXPECT_THAT(*recorder.first, HasSubstr(R"("should_connect": false)"));
    EXPECT_THAT(*recorder.first, HasSubstr(R"("protected": false)"));
  }
}

} // namespace
} // namespace tindrell::daemon
