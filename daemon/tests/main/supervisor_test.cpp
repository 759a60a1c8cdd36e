#include "main/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "connect_fakes.hpp"
#include "fake_control_plane.hpp"
#include "fake_macos.hpp"
#include "main/backoff.hpp"
#include "main/key_rotation.hpp"
#include "main/lifecycle.hpp"
#include "main/probe.hpp"
#include "main/state_file.hpp"
#include "main/status_view.hpp"
#include "service_fixture.hpp"
#include "tindrell/program_runner.hpp"

namespace tindrell::daemon {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::Contains;
using testing::ServiceFixture;

const std::string DEFAULT_ROUTE = "route -n get -inet default";

api::Relays three_relays() {
  api::Relays relays;
  relays.relays = {api::Relay{"se1", "SE", "Sweden", "Malmo", "185.65.135.1", 51820, "k", true},
                   api::Relay{"se2", "SE", "Sweden", "Malmo", "185.65.135.2", 51820, "k", true},
                   api::Relay{"de1", "DE", "Germany", "Berlin", "185.65.135.3", 51820, "k", true}};
  return relays;
}

TEST(CheckHealth, Table) {
  const nanoseconds limit = HANDSHAKE_LIMIT;
  struct Case {
    const char *name;
    std::optional<nanoseconds> age;
    std::optional<nanoseconds> since_rekey;
    nanoseconds since_up;
    HealthVerdict verdict;
  };
  const Case cases[] = {
      {"handshake at exactly the limit", limit, std::nullopt, 1h, {false, false}},
      {"handshake 1 ns past the limit", limit + 1ns, std::nullopt, 1h, {true, false}},
      {"no handshake yet, young tunnel", std::nullopt, std::nullopt, limit, {false, false}},
      {"no handshake past the limit", std::nullopt, std::nullopt, limit + 1ns, {true, false}},
      {"handshake after the key push", 10s, 30s, 1h, {false, true}},
      {"handshake after the push but old", limit + 1s, limit + 2s, 1h, {true, true}},
      {"no handshake since the push, inside the window", 90s, 60s, 1h, {false, false}},
      {"no handshake since the push, window over", 90s, 60s + 1ns, 1h, {true, false}},
      {"no handshake at all since the push", std::nullopt, 61s, 1h, {true, false}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_health(c.age, c.since_rekey, c.since_up), c.verdict);
  }
}

TEST(Backoff, DoublesUpToTenMinutes) {
  std::vector<std::uint64_t> waits;
  for (std::uint32_t failures = 1; failures <= 7; ++failures)
    waits.push_back(backoff_seconds(failures));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{60, 120, 240, 480, 600, 600, 600}));
  EXPECT_EQ(backoff_seconds(UINT32_MAX), 600u);
}

TEST(ProbeOutput, Table) {
  struct Case {
    const char *name;
    std::string output;
    std::optional<std::uint32_t> ms;
  };
  const Case cases[] = {
      {"macOS",
       "--- 1.2.3.4 ping statistics ---\n2 packets transmitted, 2 packets received, 0.0% packet loss\n"
       "round-trip min/avg/max/stddev = 14.1/15.560/17.0/1.2 ms\n",
       16},
      {"Linux", "rtt min/avg/max/mdev = 9.0/15.560/20.1/0.4 ms\n", 16},
      {"half away from zero", "round-trip min/avg/max/stddev = 10.0/10.5/11.0/0.5 ms\n", 11},
      {"Linux half", "rtt min/avg/max/mdev = 10.0/10.5/11.0/0.5 ms\n", 11},
      {"no summary line", "2 packets transmitted, 0 received\n", std::nullopt},
      {"no '='", "round-trip min/avg/max 1/2/3\n", std::nullopt},
      {"no average", "round-trip min = 14.1\n", std::nullopt},
      {"not a number", "round-trip min/avg/max/stddev = 1/x/3/0 ms\n", std::nullopt},
      {"not finite", "round-trip min/avg/max/stddev = 1/nan/3/0 ms\n", std::nullopt},
      {"infinite", "rtt min/avg/max/mdev = 1/inf/3/0 ms\n", std::nullopt},
      {"only the first line counts", "round-trip broken\nrtt min/avg/max/mdev = 1/2/3/0 ms\n", std::nullopt},
      {"'rtt' must start the line", " rtt min/avg/max/mdev = 1/2/3/0 ms\n", std::nullopt},
      {"negative clamps to 0", "rtt min/avg/max/mdev = 1/-4/3/0 ms\n", 0},
      {"huge clamps", "rtt min/avg/max/mdev = 1/1e12/3/0 ms\n", 4294967295u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_probe_output(c.output), c.ms);
  }
}

TEST(ProbeHost, NeverAnOption) {
  EXPECT_TRUE(is_probe_host("185.65.135.1"));
  EXPECT_TRUE(is_probe_host("2a03:1b20::1"));
  EXPECT_TRUE(is_probe_host("se1.relays.example"));
  EXPECT_FALSE(is_probe_host("-f"));
  EXPECT_FALSE(is_probe_host("-c1000"));
  EXPECT_FALSE(is_probe_host("host -f"));
  EXPECT_FALSE(is_probe_host(""));
  EXPECT_FALSE(is_probe_host("a..b"));
  testing::ScriptedRunner runner;
  EXPECT_FALSE(probe_latency(runner, "-f"));
  EXPECT_TRUE(runner.lines().empty());
  runner.answer("ping -c 2 -i 0.2 -t 2 -q 185.65.135.1", "rtt min/avg/max/mdev = 1/15.560/3/0 ms\n");
  EXPECT_EQ(probe_latency(runner, "185.65.135.1"), (LatencySample{"185.65.135.1", 16}));
  runner.answer("ping -c 2 -i 0.2 -t 2 -q 185.65.135.2", "rtt min/avg/max/mdev = 1/15/3/0 ms\n", "", 2);
  EXPECT_FALSE(probe_latency(runner, "185.65.135.2"));
}

// A `ping` that answers only after its lookup or its echo requests have
// hung for long: the probe gives up at its own limit and measures nothing.
TEST(ProbeLatency, AHangingPingIsCutAtTheLimit) {
  fakes::FakeMacos fake;
  fake.answer({"ping"}, "round-trip min/avg/max/stddev = 1.0/12.4/20.0/1.0 ms\n");
  fake.delay({"ping"}, 120);
  SystemProgramRunner runner;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_latency(runner, "se1.relays.example"), std::nullopt);
  // Far above the limit, far below the hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(fake.calls().size(), 1u);
}

class SupervisorTest : public ServiceFixture {
protected:
  SupervisorTest() { make({}); }
  void make(DaemonState state) { daemon = std::make_unique<Daemon>(std::move(state), services()); }
  DaemonState &state() { return daemon->shared.lock().value().operator*(); }
  // A fresh daemon that wants a connection, its rules loaded with the switch.
  void wanting_connection(bool kill_switch) {
    make({});
    connects.clear();
    state().store.kill_switch = kill_switch;
    state().store.protected_ = kill_switch;
    state().store.should_connect = true;
  }
  // A post-quantum tunnel up for an hour, on the default route, whose engine
  // is asked through `stats`.
  void hour_old_tunnel() {
    state().live_tunnel.emplace(live_tunnel());
    state().live_tunnel->engine = tunnel::Engine{nullptr, "utun10", std::nullopt};
    state().live_tunnel->quantum = true;
    state().live_tunnel->up_since = clock.mono - 1h;
    runner.answer(DEFAULT_ROUTE, "interface: utun10\n");
  }
  std::unique_ptr<Daemon> daemon;
};

TEST_F(SupervisorTest, FirstActConnectsWhenWanted) {
  supervisor_first_act(*daemon);
  EXPECT_TRUE(connects.empty());
  state().store.should_connect = true;
  supervisor_first_act(*daemon);
  EXPECT_EQ(connects.size(), 1u);
  EXPECT_EQ(state().tunnel, Tunnel(Tunnel::Error{"no relay"}));
}

TEST_F(SupervisorTest, AutomaticFailuresBackOff) {
  state().store.should_connect = true;
  state().tunnel = Tunnel::Error{"x"};
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 6; ++i) {
    reconnect(daemon->services, state());
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*state().next_attempt_at - clock.mono).count());
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{60, 120, 240, 480, 600, 600}));
  EXPECT_EQ(state().failures, 6u);
  EXPECT_TRUE(state().store.should_connect);

  // No attempt before the time; the first pass on a 6th tick after it tries.
  connects.clear();
  supervisor_pass(*daemon, 6);
  EXPECT_TRUE(connects.empty());
  clock.mono += 600s;
  supervisor_pass(*daemon, 7);
  EXPECT_TRUE(connects.empty());
  connect = [](DaemonState &s, const std::optional<std::string> &) -> Result<void> {
    s.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
    return {};
  };
  supervisor_pass(*daemon, 12);
  EXPECT_EQ(connects.size(), 1u);
  EXPECT_EQ(state().failures, 0u);
  EXPECT_EQ(state().next_attempt_at, std::nullopt);
}

TEST_F(SupervisorTest, NoCountingWhileRulesAreHeld) {
  for (int held = 0; held < 2; ++held) {
    SCOPED_TRACE(held ? "block token" : "protected");
    make({});
    state().store.should_connect = true;
    state().tunnel = Tunnel::Error{"x"};
    if (held)
      hold_block(state(), "5");
    else
      state().store.protected_ = true;
    runner.clear();
    for (std::uint64_t tick = 6; tick <= 18; tick += 6)
      supervisor_pass(*daemon, tick);
    EXPECT_EQ(state().failures, 0u);
    EXPECT_EQ(state().next_attempt_at, std::nullopt);
    EXPECT_TRUE(state().store.should_connect);
    EXPECT_EQ(std::count(runner.lines().begin(), runner.lines().end(), "pfctl -a com.apple/tindrell -F all"), 0);
  }
  EXPECT_EQ(connects.size(), 6u);
}

TEST_F(SupervisorTest, AFailedConnectLiftsAHeldBlockOnlyWithTheKillSwitchOff) {
  // The connect takes the old tunnel down and keeps its rules as the block,
  // then fails before any bring-up.
  connect = [this](DaemonState &s, const std::optional<std::string> &) -> Result<void> {
    owners(s, runner).drop_tunnel();
    return fail("server returned 403");
  };
  struct Case {
    const char *name;
    bool kill_switch;
    bool automatic;
    bool lifted;
  };
  const Case cases[] = {
      {"switch off, user's attempt", false, false, true},
      {"switch off, automatic attempt", false, true, true},
      {"switch on, user's attempt", true, false, false},
      {"switch on, automatic attempt", true, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make({});
    state().store.kill_switch = c.kill_switch;
    state().store.should_connect = true;
    state().store.protected_ = c.kill_switch;
    guarded_tunnel(state(), "200");
    runner.clear();
    EXPECT_FALSE(connect_with_backoff(daemon->services, state(), std::nullopt, c.automatic));
    auto lines = runner.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "pfctl -X 200"), c.lifted ? 1 : 0);
    EXPECT_EQ(state().kill_switch.blocking(), !c.lifted);
    EXPECT_EQ(state().store.protected_, c.kill_switch);
    // The wish to connect stays: the tunnel was up when the attempt began.
    EXPECT_TRUE(state().store.should_connect);
  }
}

TEST_F(SupervisorTest, UserConnectFailureDropsTheWish) {
  state().store.should_connect = true;
  auto result = connect_with_backoff(daemon->services, state(), std::string("SE"), false);
  EXPECT_FALSE(result);
  EXPECT_FALSE(state().store.should_connect);
  EXPECT_EQ(state().failures, 0u);
  EXPECT_THAT(saved_file(), ::testing::HasSubstr(R"("should_connect": false)"));
}

TEST_F(SupervisorTest, RouteCheck) {
  struct Case {
    const char *name;
    std::string route_output;
    int route_status;
    std::string netstat_output; // the IPv4 table before any re-pin
    int netstat_status;
    bool pin_fails;
    tunnel::DefaultRoute pinned_after;
    std::optional<std::string> pin; // the route add run, if any
    bool rebuilt;                   // the tunnel is rebuilt in the same pass
  };
  const tunnel::DefaultRoute wifi{"en0", "192.168.1.1"};
  const std::string pinned_line = "185.65.135.1       192.168.1.1        UGHS        en0\n";
  const std::string wifi_pin = "route -q -n add -inet 185.65.135.1 192.168.1.1";
  const std::string ethernet_pin = "route -q -n add -inet 185.65.135.1 10.0.0.1";
  const std::string hold_back = "route -q -n add -inet 185.65.135.1 127.0.0.1 -blackhole";
  const Case cases[] = {
      {"unchanged", "interface: en0\ngateway: 192.168.1.1\n", 0, pinned_line, 0, false, wifi, std::nullopt, false},
      // A link that went down and up: the same default route, the relay's
      // own route gone, and the engine's session with it.
      {"relay route gone", "interface: en0\ngateway: 192.168.1.1\n", 0, "", 0, false, wifi, wifi_pin, true},
      {"table unreadable", "interface: en0\ngateway: 192.168.1.1\n", 0, "", 1, false, wifi, std::nullopt, false},
      // No physical default route, and the relay's route gone with it: the
      // relay is held back rather than routed into the tunnel.
      {"through the tunnel itself", "interface: utun10\n", 0, "", 0, false, wifi, hold_back, false},
      {"no default route", "", 1, "", 0, false, wifi, hold_back, false},
      {"no default route, relay route kept", "", 1, pinned_line, 0, false, wifi, std::nullopt, false},
      {"moved to Ethernet",
       "interface: en5\ngateway: 10.0.0.1\n",
       0,
       pinned_line,
       0,
       false,
       {"en5", "10.0.0.1"},
       ethernet_pin,
       false},
      {"moved to a link without gateway",
       "interface: en5\n",
       0,
       pinned_line,
       0,
       false,
       {"en5", std::nullopt},
       "route -q -n add -inet 185.65.135.1 -interface en5",
       false},
      {"pin fails", "interface: en5\ngateway: 10.0.0.1\n", 0, pinned_line, 0, true, wifi, ethernet_pin, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make({});
    connects.clear();
    state().live_tunnel.emplace(live_tunnel());
    state().live_tunnel->quantum = true;
    state().tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
    runner.answer(DEFAULT_ROUTE, c.route_output, "", c.route_status);
    runner.answer("netstat -rna -f inet", c.netstat_output, "", c.netstat_status);
    runner.answer(ethernet_pin, "", "busy", c.pin_fails ? 1 : 0);
    runner.clear();
    supervisor_pass(*daemon, 1);
    EXPECT_EQ(state().live_tunnel->routes.pinned(), c.pinned_after);
    auto lines = runner.lines();
    std::vector<std::string> adds;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(adds),
                 [](const std::string &line) { return line.starts_with("route -q -n add"); });
    EXPECT_EQ(adds, c.pin ? std::vector<std::string>{*c.pin} : std::vector<std::string>{});
    // Bypass routes go after a successful pin only (their netstat runs for
    // both families).
    bool bypass_check = std::find(lines.begin(), lines.end(), "netstat -rna -f inet6") != lines.end();
    EXPECT_EQ(bypass_check, c.pin && !c.pin_fails && *c.pin != hold_back);
    EXPECT_EQ(connects.size(), c.rebuilt ? 1u : 0u);
  }
}

// The link goes for 30 s and comes back: while it is gone the relay is held
// back and the tunnel left alone (no attempt could get out); the pass that
// sees the link back pins the relay again and rebuilds the tunnel at once,
// instead of showing Connected over a dead session until the handshake
// limit.
TEST_F(SupervisorTest, TheTunnelIsRebuiltAsSoonAsTheLinkIsBack) {
  state().store.should_connect = true;
  state().live_tunnel.emplace(live_tunnel());
  state().live_tunnel->quantum = true;
  state().tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
  stats = tunnel::EngineStats{0, 0, tunnel::HandshakeAge{10, 0}};
  connect = [](DaemonState &s, const std::optional<std::string> &) -> Result<void> {
    s.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
    return {};
  };
  runner.answer(DEFAULT_ROUTE, "", "route: writing to routing socket: not in table", 1);
  runner.answer("netstat -rna -f inet", "");
  std::uint64_t tick = 1;
  for (; tick <= 6; ++tick) { // 30 s without a link
    clock.mono += SUPERVISOR_TICK;
    supervisor_pass(*daemon, tick);
  }
  EXPECT_TRUE(connects.empty());
  EXPECT_TRUE(runner.ran("route -q -n add -inet 185.65.135.1 127.0.0.1 -blackhole"));
  // With no way to the relay the tunnel carries nothing: the status must not
  // say Connected for the whole outage.
  EXPECT_EQ(state().tunnel, Tunnel(Tunnel::Connecting{}));
  runner.answer(DEFAULT_ROUTE, "interface: en0\ngateway: 192.168.1.1\n");
  runner.clear();
  clock.mono += SUPERVISOR_TICK;
  supervisor_pass(*daemon, tick);
  EXPECT_EQ(connects.size(), 1u);
  EXPECT_THAT(runner.lines(), Contains("route -q -n add -inet 185.65.135.1 192.168.1.1"));
  EXPECT_EQ(state().tunnel, Tunnel(Tunnel::Connected{"se1", "Sweden", "Malmo"}));
}

TEST_F(SupervisorTest, StaleTunnelIsRebuilt) {
  state().live_tunnel.emplace(live_tunnel());
  state().live_tunnel->engine = tunnel::Engine{nullptr, "utun10", std::nullopt};
  state().live_tunnel->quantum = true;
  runner.answer(DEFAULT_ROUTE, "interface: utun10\n");
  stats = tunnel::EngineStats{0, 0, tunnel::HandshakeAge{180, 0}};
  supervisor_pass(*daemon, 1);
  EXPECT_TRUE(connects.empty());
  stats = tunnel::EngineStats{0, 0, tunnel::HandshakeAge{180, 1}};
  supervisor_pass(*daemon, 2);
  EXPECT_EQ(connects.size(), 1u);
  // The failed automatic reconnect shows as the tunnel's error.
  EXPECT_EQ(state().tunnel, Tunnel(Tunnel::Error{"no relay"}));
}

// An engine that has died on its own, with its last words if any.
class DeadEngine final : public platform::Engine {
public:
  explicit DeadEngine(std::optional<std::string> said = std::nullopt) : said_(std::move(said)) {}
  const std::string &name() const override { return name_; }
  bool running() const override { return false; }
  std::optional<std::string> last_error() const override { return said_; }

private:
  std::string name_ = "utun10";
  std::optional<std::string> said_;
};

TEST_F(SupervisorTest, ADeadEngineIsADeadTunnel) {
  for (bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    wanting_connection(kill_switch);
    state().tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
    // Up for a while, quantum and with no handshake yet: healthy by every
    // other test.
    if (kill_switch)
      guarded_tunnel(state(), "200");
    else
      state().live_tunnel.emplace(live_tunnel());
    state().live_tunnel->up_since = clock.mono - ENGINE_PROVEN_TIME - 1s;
    state().live_tunnel->quantum = true;
    state().live_tunnel->engine = tunnel::Engine{std::make_unique<DeadEngine>(), "utun10", std::nullopt};
    stats = fail("no answer from wireguard device");
    // The real connect keeps the old tunnel's rules as the block.
    connect = [this](DaemonState &s, const std::optional<std::string> &) -> Result<void> {
      s.tunnel = Tunnel::Connecting{};
      owners(s, runner).drop_tunnel();
      return fail("The server did not answer. Your network may block VPN traffic.");
    };
    runner.clear();
    supervisor_pass(*daemon, 1);
    EXPECT_EQ(connects.size(), 1u);
    EXPECT_FALSE(state().live_tunnel);
    EXPECT_EQ(state().tunnel, Tunnel(Tunnel::Error{"The server did not answer. Your network may block VPN traffic."}));
    auto lines = runner.lines();
    // The rules stay with the switch on; nothing was loaded to lift with it off.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "pfctl -a com.apple/tindrell -F all"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "pfctl -X 200"), 0);
    EXPECT_EQ(state().kill_switch.blocking(), kill_switch);
  }
}

// An engine that dies a moment after each start: after the first rebuild,
// each of its tunnels counts as a failed attempt, so the starts back off
// instead of going on at every pass, its own error reaches the log, and the
// kill switch's rules stay.
TEST_F(SupervisorTest, AnEngineThatKeepsDyingBacksOff) {
  const std::string said = "Failed to create TUN device: device or resource busy";
  for (bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    wanting_connection(kill_switch);
    connect = [&](DaemonState &s, const std::optional<std::string> &) -> Result<void> {
      // As the real connect: the old tunnel goes, its rules stay as the block.
      owners(s, runner).drop_tunnel();
      if (kill_switch) guard_again(s, "200");
      s.live_tunnel.emplace(live_tunnel());
      s.live_tunnel->quantum = true;
      s.live_tunnel->engine = tunnel::Engine{std::make_unique<DeadEngine>(said), "utun10", std::nullopt};
      s.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
      return {};
    };
    runner.clear();
    ::testing::internal::CaptureStderr();
    supervisor_first_act(*daemon);
    for (std::uint64_t tick = 1; tick <= 120; ++tick) { // 10 minutes
      clock.mono += SUPERVISOR_TICK;
      supervisor_pass(*daemon, tick);
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    // Started at 0 s, rebuilt at once at 5 s, then after waits of 60, 120
    // and 240 s (each from the death, on the next 6th tick).
    EXPECT_EQ(connects.size(), 5u);
    EXPECT_EQ(state().failures, 4u);
    std::size_t lines = 0;
    const std::string line = "engine: " + said + "\n";
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      ++lines;
    EXPECT_EQ(lines, 5u) << log;
    EXPECT_EQ(state().tunnel, Tunnel(Tunnel::Error{ENGINE_STOPPED_TEXT}));
    EXPECT_FALSE(state().live_tunnel);
    auto pf = runner.lines();
    EXPECT_EQ(std::count(pf.begin(), pf.end(), "pfctl -a com.apple/tindrell -F all"), 0);
    EXPECT_EQ(state().kill_switch.blocking(), kill_switch);
    EXPECT_TRUE(state().store.should_connect);
  }
}

// An engine that runs for a set time after its start, then dies.
class MortalEngine final : public platform::Engine {
public:
  MortalEngine(const testing::FakeClock &clock, std::chrono::steady_clock::duration life)
      : clock_(clock), dies_at_(clock.mono + life) {}
  const std::string &name() const override { return name_; }
  bool running() const override { return clock_.mono < dies_at_; }

private:
  std::string name_ = "utun10";
  const testing::FakeClock &clock_;
  std::chrono::steady_clock::time_point dies_at_;
};

// An engine that dies a little after its tunnel has settled, every time:
// its short lives are no proof of health, so it backs off like one that
// dies at once instead of being rebuilt (and the control plane asked) each
// minute. One that ran for a good while is rebuilt at once.
TEST_F(SupervisorTest, AnEngineDyingJustAfterSettlingStillBacksOff) {
  struct Case {
    const char *name;
    std::chrono::seconds life;
    std::size_t starts; // in 10 minutes
  };
  const Case cases[] = {
      // Up at 0 s; deaths seen at 65 s (rebuilt at once), 135 s (wait 60 s),
      // 270 s (wait 120 s), 455 s (wait 240 s): no further start by 600 s.
      {"dies at 61 s", 61s, 4},
      // Each death is a first one: rebuilt at once.
      {"dies at 6 minutes", 360s, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    wanting_connection(false);
    connect = [&](DaemonState &s, const std::optional<std::string> &) -> Result<void> {
      owners(s, runner).drop_tunnel();
      s.live_tunnel.emplace(live_tunnel());
      s.live_tunnel->quantum = true;
      s.live_tunnel->engine = tunnel::Engine{std::make_unique<MortalEngine>(clock, c.life), "utun10", std::nullopt};
      s.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
      return {};
    };
    runner.answer(DEFAULT_ROUTE, "interface: en0\ngateway: 192.168.1.1\n");
    runner.answer("netstat -rna -f inet", "185.65.135.1 192.168.1.1 UGHS en0\n");
    stats = tunnel::EngineStats{0, 0, tunnel::HandshakeAge{1, 0}}; // healthy while it runs
    supervisor_first_act(*daemon);
    for (std::uint64_t tick = 1; tick <= 120; ++tick) {
      clock.mono += SUPERVISOR_TICK;
      supervisor_pass(*daemon, tick);
    }
    EXPECT_EQ(connects.size(), c.starts);
  }
}

const std::string RESTORE_DNS = "networksetup -setdnsservers Wi-Fi 192.168.1.1";
const tunnel::DnsBackup MACHINE_DNS = {{"Wi-Fi", {"192.168.1.1"}}};

std::size_t count_of(const std::vector<std::string> &lines, const std::string &line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Once an engine that keeps dying has cost the tunnel, the machine's own DNS
// servers come back at once unless the kill switch's rules stay: the
// tunnel's answer only through a tunnel, and would be asked outside it for
// the whole wait.
TEST_F(SupervisorTest, ATunnelLostToItsEngineGivesTheMachineItsDnsBackUnlessRulesHold) {
  for (bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    wanting_connection(kill_switch);
    connect = [&](DaemonState &s, const std::optional<std::string> &) -> Result<void> {
      owners(s, runner).drop_tunnel();
      if (kill_switch) guard_again(s, "200");
      s.live_tunnel.emplace(live_tunnel());
      s.live_tunnel->quantum = true;
      s.live_tunnel->engine = tunnel::Engine{std::make_unique<DeadEngine>(), "utun10", std::nullopt};
      // The full tunnel's servers are set, the machine's held.
      if (!s.store.dns.holds_backup()) s.store.dns = tunnel::DnsOverride(MACHINE_DNS);
      EXPECT_TRUE(save_store(s));
      s.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
      return {};
    };
    supervisor_first_act(*daemon);
    clock.mono += SUPERVISOR_TICK;
    supervisor_pass(*daemon, 1); // the first death: rebuilt at once
    ASSERT_TRUE(state().live_tunnel);
    runner.clear();
    ::testing::internal::CaptureStderr();
    clock.mono += SUPERVISOR_TICK;
    supervisor_pass(*daemon, 2); // the second: the tunnel goes, the wait begins
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(state().live_tunnel);
    ASSERT_TRUE(state().next_attempt_at);
    EXPECT_EQ(count_of(runner.lines(), RESTORE_DNS), kill_switch ? 0u : 1u);
    const tunnel::DnsBackup held = kill_switch ? MACHINE_DNS : tunnel::DnsBackup{};
    EXPECT_EQ(state().store.dns.backup(), held);
    EXPECT_EQ(decode_store(saved_file()).value().dns.backup(), held);
  }
}

// A restore that failed is tried again at each pass while neither a tunnel
// nor rules hold the tunnel's servers, with one line in the log for all of
// them.
TEST_F(SupervisorTest, AFailedDnsRestoreIsRetriedWhileNothingHoldsTheTunnelsServers) {
  struct Case {
    const char *name;
    std::function<void(DaemonState &)> hold; // what holds the servers, if anything
    std::size_t restores;                    // over the passes below
  };
  const Case cases[] = {
      {"nothing holds them", [](DaemonState &) {}, 3},
      {"the block holds them", [this](DaemonState &s) { hold_block(s, "5"); }, 0},
      {"a tunnel holds them",
       [this](DaemonState &s) {
         s.live_tunnel.emplace(live_tunnel());
         s.live_tunnel->quantum = true;
         s.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
       },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make({});
    runner.answer(DEFAULT_ROUTE, "interface: utun10\n");
    state().store.dns = tunnel::DnsOverride(MACHINE_DNS);
    c.hold(state());
    // The user's disconnect could not put them back, and the next try fails too.
    runner.answer(RESTORE_DNS, "", "route: Resource temporarily unavailable", 1, 1);
    runner.answer(RESTORE_DNS, "", "route: Resource temporarily unavailable", 1, 2);
    runner.clear();
    ::testing::internal::CaptureStderr();
    for (std::uint64_t tick = 1; tick <= 3; ++tick) {
      clock.mono += SUPERVISOR_TICK;
      supervisor_pass(*daemon, tick);
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(runner.lines(), RESTORE_DNS), c.restores);
    const bool back = c.restores > 0;
    EXPECT_EQ(log, back ? "dns: networksetup -setdnsservers Wi-Fi 192.168.1.1: route: Resource temporarily "
                          "unavailable\n"
                        : "");
    EXPECT_EQ(state().store.dns.backup(), back ? tunnel::DnsBackup{} : MACHINE_DNS);
    if (back) {
      EXPECT_TRUE(decode_store(saved_file()).value().dns.backup().empty());
    }
    if (state().live_tunnel) state().live_tunnel.reset();
  }
}

TEST_F(SupervisorTest, ClassicalTunnelRetriesThePostQuantumUpgrade) {
  state().live_tunnel.emplace(live_tunnel());
  runner.answer(DEFAULT_ROUTE, "interface: utun10\n");
  state().pq_retry_after = clock.mono + 1s;
  supervisor_pass(*daemon, 1);
  EXPECT_TRUE(connects.empty());
  clock.mono += 1s;
  supervisor_pass(*daemon, 2);
  EXPECT_EQ(connects.size(), 1u);
}

TEST_F(SupervisorTest, RotationPushesTheNewKeyIntoAClassicalTunnel) {
  state().live_tunnel.emplace(live_tunnel());
  state().live_tunnel->engine = tunnel::Engine{nullptr, "utun10", std::nullopt};
  state().pq_retry_after = std::chrono::steady_clock::time_point::max();
  state().tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
  state().store.account_number = "1234567890123456";
  state().store.device = DeviceKey{"d", std::string(64, 'a'), "10.1.0.2", "fc00::2", 0, std::nullopt};
  runner.answer(DEFAULT_ROUTE, "interface: utun10\n");
  runner.answer("netstat -rna -f inet", "185.65.135.1 192.168.1.1 UGHS en0\n"); // the relay's way out
  RotationStep step{RotationStep::Kind::Rotated, crypto::SecretText(std::string(64, 'b'))};
  daemon->services.rotation.due = [](const DaemonState &, std::uint64_t) { return true; };
  daemon->services.rotation.begin = [&](DaemonState &,
                                        const std::string &account) -> std::variant<RotationCall, RotationStep> {
    EXPECT_EQ(account, "1234567890123456");
    return step;
  };
  supervisor_pass(*daemon, 1);
  EXPECT_EQ(engine_sets, (std::vector<std::string>{"private_key=" + std::string(64, 'b') + "\n"}));
  EXPECT_EQ(state().live_tunnel->rekey_started, clock.mono);
  EXPECT_TRUE(connects.empty());

  // A failed push is reported and repaired by a reconnect.
  engine_set_result = fail("tunnel closed");
  ::testing::internal::CaptureStderr();
  supervisor_pass(*daemon, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "rekey: tunnel closed\n");
  EXPECT_EQ(connects.size(), 1u);

  // A deferred rotation waits an hour.
  state().live_tunnel.emplace(live_tunnel());
  state().tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
  step = RotationStep{RotationStep::Kind::RetryLater, {}};
  supervisor_pass(*daemon, 3);
  EXPECT_EQ(state().rekey_retry_after, clock.mono + 3600s);
}

// The wall clock set back an hour holds no wait back: each ends when its
// time has passed on the monotonic clock.
TEST_F(SupervisorTest, WaitsRunOnTheMonotonicClock) {
  int rotations = 0;
  // A healthy tunnel, so that only the wait under test can act.
  auto healthy_tunnel = [&](bool quantum) {
    state().live_tunnel.emplace(live_tunnel());
    state().live_tunnel->engine = tunnel::Engine{nullptr, "utun10", std::nullopt};
    state().live_tunnel->quantum = quantum;
    state().tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
  };
  struct Case {
    const char *name;
    std::function<void()> arm; // starts the wait
    std::chrono::seconds wait;
    std::uint64_t tick;
    std::function<std::size_t()> attempts;
  };
  const Case cases[] = {
      {"reconnect back-off",
       [&] {
         state().store.should_connect = true;
         state().tunnel = Tunnel::Error{"x"};
         reconnect(daemon->services, state());
       },
       60s, 6, [&] { return connects.size(); }},
      {"rotation retry",
       [&] {
         healthy_tunnel(true);
         state().store.account_number = "1234567890123456";
         state().store.device = DeviceKey{"d", std::string(64, 'a'), "10.1.0.2", "fc00::2", 0, std::nullopt};
         daemon->services.rotation.due = [](const DaemonState &, std::uint64_t) { return true; };
         daemon->services.rotation.begin = [&](DaemonState &,
                                               const std::string &) -> std::variant<RotationCall, RotationStep> {
           ++rotations;
           return RotationStep{RotationStep::Kind::RetryLater, {}};
         };
         supervisor_pass(*daemon, 1);
       },
       3600s, 7, [&] { return static_cast<std::size_t>(rotations); }},
      {"post-quantum retry",
       [&] {
         healthy_tunnel(false);
         state().pq_retry_after = clock.mono + 120s;
       },
       120s, 7, [&] { return connects.size(); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make({});
    runner.answer(DEFAULT_ROUTE, "interface: utun10\n");
    runner.answer("netstat -rna -f inet", "185.65.135.1 192.168.1.1 UGHS en0\n"); // the relay's way out
    stats = tunnel::EngineStats{0, 0, tunnel::HandshakeAge{1, 0}};
    c.arm();
    std::size_t before = c.attempts();
    clock.unix -= 3600;
    clock.mono += c.wait - 1s;
    supervisor_pass(*daemon, c.tick);
    EXPECT_EQ(c.attempts(), before) << "too early";
    clock.mono += 1s;
    supervisor_pass(*daemon, c.tick);
    EXPECT_EQ(c.attempts(), before + 1) << "held back by the wall clock";
  }
}

// After the wall clock was set back, the engine cannot say how old its last
// handshake is; the last one the supervisor saw still counts, so a live
// tunnel is kept and a dead one rebuilt on time.
TEST_F(SupervisorTest, AHandshakeAheadOfTheClockIsNotFresh) {
  hour_old_tunnel();
  stats = tunnel::EngineStats{0, 0, tunnel::HandshakeAge{10, 0}};
  supervisor_pass(*daemon, 1);
  // The engine's handshake time is now ahead of the wall clock.
  stats = tunnel::EngineStats{};
  clock.mono += 5s;
  supervisor_pass(*daemon, 2);
  EXPECT_TRUE(connects.empty()) << "a handshake 15 s ago";
  clock.mono += 165s;
  supervisor_pass(*daemon, 3);
  EXPECT_TRUE(connects.empty()) << "a handshake 180 s ago";
  clock.mono += 1s;
  supervisor_pass(*daemon, 4);
  EXPECT_EQ(connects.size(), 1u) << "a handshake 181 s ago";
}

// A tunnel built from the held list behind the block fetches the list
// through itself in the next pass, whatever the schedule; once, then the
// catch-up schedule takes over.
TEST_F(SupervisorTest, AnOwedRefreshRunsAsSoonAsATunnelIsUp) {
  state().store.account_number = "1234123412341234";
  state().cached_account = Account{"1234", 10, true};
  state().countries = {Country{"SE", "Sweden", true, std::nullopt}};
  state().refresh_owed = true;
  runner.answer(DEFAULT_ROUTE, "interface: utun10\n");
  supervisor_pass(*daemon, 1);
  EXPECT_FALSE(state().refresh_failed); // no tunnel: not tried
  EXPECT_TRUE(state().refresh_owed);
  state().live_tunnel.emplace(live_tunnel());
  state().live_tunnel->quantum = true;
  supervisor_pass(*daemon, 2);
  EXPECT_TRUE(state().refresh_failed); // tried: this service has no control plane
  EXPECT_FALSE(state().refresh_owed);
}

// A stopped engine answers nothing until its query's time-out: the pass asks
// it with the lock free, and a reading that comes back after its tunnel was
// replaced is dropped rather than judged as the new tunnel's.
TEST_F(SupervisorTest, TheEngineIsAskedWithoutTheLock) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "tunnel replaced meanwhile" : "same tunnel");
    make({});
    std::optional<bool> lock_was_free;
    std::chrono::steady_clock::time_point new_up = clock.mono - 1s;
    daemon->services.engine_stats = [&](const std::string &) -> Result<tunnel::EngineStats> {
      auto guard = daemon->shared.try_lock();
      lock_was_free = guard.has_value();
      if (guard && *guard && replaced) (**guard)->live_tunnel->up_since = new_up;
      return tunnel::EngineStats{3, 4, tunnel::HandshakeAge{200, 0}};
    };
    hour_old_tunnel();
    connects.clear();
    supervisor_pass(*daemon, 1);
    ASSERT_TRUE(lock_was_free.has_value());
    EXPECT_TRUE(*lock_was_free);
    if (replaced) {
      // The new tunnel is young and has no reading of its own yet.
      EXPECT_FALSE(state().engine_reading);
      EXPECT_TRUE(connects.empty());
    } else {
      ASSERT_TRUE(state().engine_reading);
      EXPECT_EQ(state().engine_reading->stats.rx_bytes, 3u);
      EXPECT_EQ(connects.size(), 1u) << "a handshake 200 s ago";
    }
  }
}

// A query that fails once says nothing of the counters: a status keeps the
// last ones read rather than show the bytes falling to 0 for a second. The
// health check gets no reading from it and judges by the last handshake
// seen, aged by the time since, not by the stale reading.
TEST_F(SupervisorTest, AFailedEngineQueryKeepsTheLastCounters) {
  hour_old_tunnel();
  stats = tunnel::EngineStats{3, 4, tunnel::HandshakeAge{100, 0}};
  supervisor_pass(*daemon, 1);
  ASSERT_TRUE(connects.empty());
  ASSERT_EQ(status_record(state()).stats, (Stats{1'799'999'000, 3, 4}));

  stats = fail("no answer from wireguard device");
  clock.mono += 81s;
  supervisor_pass(*daemon, 2);
  EXPECT_EQ(status_record(state()).stats, (Stats{1'799'999'000, 3, 4}));
  EXPECT_EQ(connects.size(), 1u) << "the last handshake seen, 181 s ago";
}

// A slow control plane costs the supervisor its time-out, not everyone else:
// the lock is free while the refresh waits for its answer.
TEST_F(SupervisorTest, TheRefreshWaitsForTheControlPlaneWithoutTheLock) {
  tindrell::testing::FakeControlPlane server;
  server.script("/api/v1/auth", {tindrell::testing::FakeAnswer::json(200, R"({"access_token":"t1"})")});
  server.script("/api/v1/me", {tindrell::testing::FakeAnswer::never()});
  api::HttpSettings settings;
  settings.timeout = 3s;
  state().api = api::build_api_client(server.base_url(), settings, [] { return std::chrono::system_clock::now(); });
  state().store.account_number = "1234567890123456";
  std::thread pass([&] { supervisor_pass(*daemon, REFRESH_CATCH_UP_EVERY); });
  while (server.requests_to("/api/v1/me").empty())
    std::this_thread::sleep_for(1ms);
  bool free_while_waiting = daemon->shared.try_lock().has_value();
  pass.join();
  EXPECT_TRUE(free_while_waiting);
  EXPECT_TRUE(state().refresh_failed);
}

// A control plane that does not answer the new key costs the supervisor its
// time-out, not every disconnect, login or setting change: the lock is free
// while the key is sent, and the key is on disk as pending before it is.
TEST_F(SupervisorTest, TheRotationWaitsForTheControlPlaneWithoutTheLock) {
  const std::string device_path = "/api/v1/devices/d";
  const std::string old_key(64, 'a');
  tindrell::testing::FakeControlPlane server;
  server.script("/api/v1/auth", {tindrell::testing::FakeAnswer::json(200, R"({"access_token":"t1"})")});
  server.script(device_path, {tindrell::testing::FakeAnswer::never()});
  api::HttpSettings settings;
  settings.timeout = 3s;
  state().api = api::build_api_client(server.base_url(), settings, [] { return std::chrono::system_clock::now(); });
  state().store.account_number = "1234567890123456";
  state().store.device = DeviceKey{"d", old_key, "10.1.0.2", "fc00::2", 0, std::nullopt};
  state().live_tunnel.emplace(live_tunnel());
  state().live_tunnel->engine = tunnel::Engine{nullptr, "utun10", std::nullopt};
  state().pq_retry_after = std::chrono::steady_clock::time_point::max();
  state().tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
  runner.answer(DEFAULT_ROUTE, "interface: utun10\n");
  runner.answer("netstat -rna -f inet", "185.65.135.1 192.168.1.1 UGHS en0\n"); // the relay's way out
  testing::FakeRandom random;
  const std::string fresh = testing::FakeRandom::key_hex(random.next);
  daemon->services.rotation = key_rotation(clock, random);

  std::thread pass([&] { supervisor_pass(*daemon, 1); });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server.requests_to(device_path).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  bool free_while_waiting = daemon->shared.try_lock().has_value();
  std::optional<DeviceKey> on_disk = load_store(dir).store.device;
  pass.join();

  EXPECT_TRUE(free_while_waiting);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->pending_private_key, fresh);
  EXPECT_EQ(on_disk->private_key, old_key);
  // No answer: the old key stays in force and the rotation waits an hour.
  EXPECT_EQ(state().store.device->private_key, old_key);
  EXPECT_EQ(state().store.device->pending_private_key, fresh);
  EXPECT_EQ(state().rekey_retry_after, clock.mono + 3600s);
  EXPECT_TRUE(engine_sets.empty());
}

// A stopped engine lets the key push wait for its time-out: it runs with the
// lock free, and its result acts only on the tunnel it was made for.
TEST_F(SupervisorTest, TheNewKeyIsPushedWithoutTheLock) {
  struct Case {
    const char *name;
    bool replaced; // another tunnel stands when the push returns
    bool push_fails;
    bool rekey_started;
    std::size_t reconnects;
  };
  const Case cases[] = {
      {"pushed", false, false, true, 0},
      {"push failed", false, true, false, 1},
      {"pushed, tunnel replaced meanwhile", true, false, false, 0},
      {"push failed, tunnel replaced meanwhile", true, true, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make({});
    connects.clear();
    state().live_tunnel.emplace(live_tunnel());
    state().live_tunnel->engine = tunnel::Engine{nullptr, "utun10", std::nullopt};
    state().pq_retry_after = std::chrono::steady_clock::time_point::max();
    state().tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
    state().store.account_number = "1234567890123456";
    state().store.device = DeviceKey{"d", std::string(64, 'a'), "10.1.0.2", "fc00::2", 0, std::nullopt};
    runner.answer(DEFAULT_ROUTE, "interface: utun10\n");
    runner.answer("netstat -rna -f inet", "185.65.135.1 192.168.1.1 UGHS en0\n");
    daemon->services.rotation.due = [](const DaemonState &, std::uint64_t) { return true; };
    daemon->services.rotation.begin = [](DaemonState &,
                                         const std::string &) -> std::variant<RotationCall, RotationStep> {
      return RotationStep{RotationStep::Kind::Rotated, crypto::SecretText(std::string(64, 'b'))};
    };
    std::optional<bool> lock_was_free;
    daemon->services.engine_set = [&](const std::string &name, std::string_view) -> Result<void> {
      EXPECT_EQ(name, "utun10");
      auto guard = daemon->shared.try_lock();
      lock_was_free = guard.has_value();
      if (guard && *guard && c.replaced) (**guard)->live_tunnel->up_since = clock.mono - 1s;
      if (c.push_fails) return fail("tunnel closed");
      return {};
    };
    ::testing::internal::CaptureStderr();
    supervisor_pass(*daemon, 1);
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(lock_was_free.has_value());
    EXPECT_TRUE(*lock_was_free);
    ASSERT_TRUE(state().live_tunnel);
    EXPECT_EQ(state().live_tunnel->rekey_started.has_value(), c.rekey_started);
    EXPECT_EQ(connects.size(), c.reconnects);
    EXPECT_EQ(logged, c.reconnects ? "rekey: tunnel closed\n" : "");
  }
}

TEST_F(SupervisorTest, RefreshSchedule) {
  DaemonState s;
  EXPECT_TRUE(refresh_due(s, 6)); // no account summary yet
  EXPECT_FALSE(refresh_due(s, 7));
  s.cached_account = Account{"1234", 10, true};
  s.countries = {Country{"SE", "Sweden", true, std::nullopt}};
  EXPECT_FALSE(refresh_due(s, 6));
  EXPECT_TRUE(refresh_due(s, 720));
  s.refresh_failed = true;
  EXPECT_TRUE(refresh_due(s, 6));
  s.refresh_failed = false;
  s.countries.clear();
  s.store.account_active = true;
  EXPECT_TRUE(refresh_due(s, 12));
  s.store.account_active = false;
  EXPECT_FALSE(refresh_due(s, 12));
}

// Behind the block the control plane is out of reach and the refresh does
// not run: the account shown is the stored one, and the refresh stays owed.
TEST_F(SupervisorTest, BehindTheBlockTheAccountComesFromWhatIsStored) {
  for (bool first_act : {true, false}) {
    SCOPED_TRACE(first_act ? "first act" : "pass");
    wanting_connection(true);
    hold_block(state(), "5");
    state().store.account_number = "1234567890123456";
    state().store.account_expires = clock.unix + 30 * 86'400 + 60;
    state().store.account_active = true;
    if (first_act)
      supervisor_first_act(*daemon);
    else
      supervisor_pass(*daemon, REFRESH_CATCH_UP_EVERY);
    EXPECT_EQ(state().cached_account, (Account{"3456", 30, true}));
    EXPECT_TRUE(state().refresh_failed);
  }
}

TEST_F(SupervisorTest, ProbeSchedule) {
  DaemonState s;
  s.relay_list = three_relays();
  // Nothing measured: tick 2, then every 12th.
  std::vector<std::uint64_t> due;
  for (std::uint64_t tick = 1; tick <= 130; ++tick)
    if (probes_due(s, tick)) due.push_back(tick);
  EXPECT_EQ(due, (std::vector<std::uint64_t>{2, 12, 24, 36, 48, 60, 72, 84, 96, 108, 120}));
  s.latency = {{"185.65.135.1", 1}, {"185.65.135.2", 2}, {"185.65.135.3", 3}};
  due.clear();
  for (std::uint64_t tick = 1; tick <= 250; ++tick)
    if (probes_due(s, tick)) due.push_back(tick);
  EXPECT_EQ(due, (std::vector<std::uint64_t>{2, 120, 240}));
}

TEST_F(SupervisorTest, ProbeSweepReplacesTheTable) {
  DaemonState s;
  s.relay_list = three_relays();
  s.latency = {{"185.65.135.3", 99}};
  make(std::move(s));
  std::atomic<int> probes{0};
  daemon->services.probe = [&](const std::string &host) -> std::optional<LatencySample> {
    ++probes;
    if (host == "185.65.135.3") return std::nullopt;
    return LatencySample{host, host == "185.65.135.1" ? 20u : 10u};
  };
  supervisor_pass(*daemon, 2);
  daemon->sweep.wait();
  EXPECT_EQ(probes.load(), 3);
  EXPECT_EQ(state().latency, (std::map<std::string, std::uint32_t>{{"185.65.135.1", 20}, {"185.65.135.2", 10}}));
  ASSERT_EQ(state().countries.size(), 2u);
  EXPECT_EQ(state().countries[1], (Country{"SE", "Sweden", true, 10}));

  // Not while a tunnel is up or the block is held.
  probes = 0;
  runner.answer(DEFAULT_ROUTE, "interface: utun10\n");
  state().live_tunnel.emplace(live_tunnel());
  state().live_tunnel->quantum = true;
  supervisor_pass(*daemon, 120);
  state().live_tunnel.reset();
  hold_block(state(), "1");
  supervisor_pass(*daemon, 240);
  daemon->sweep.wait();
  EXPECT_EQ(probes.load(), 0);
}

// A `ping` that takes a while and counts how many run at once.
class SlowPing final : public tindrell::testing::ScriptedRunner {
public:
  std::atomic<int> running{0}, most{0};
  std::mutex mutex;
  std::map<std::string, int> pinged;

private:
  Answer on_run(const ProgramSpec &command) override {
    int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard lock(mutex);
      ++pinged[command.args.back()];
    }
    --running;
    ProgramResult outcome;
    outcome.out = "round-trip min/avg/max/stddev = 1.0/12.4/20.0/1.0 ms\n";
    return outcome;
  }
};

TEST_F(SupervisorTest, ProbeSweepRunsABoundedNumberOfPingsAtOnce) {
  constexpr int RELAYS = 300;
  DaemonState s;
  s.relay_list.emplace();
  for (int i = 0; i < RELAYS; ++i)
    s.relay_list->relays.push_back(api::Relay{"r" + std::to_string(i), "SE", "Sweden", "Malmo",
                                              "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), 51820,
                                              "k", true});
  // Relays that share a host (one machine, two names) are one probe.
  s.relay_list->relays.push_back(s.relay_list->relays[7]);
  s.relay_list->relays.push_back(s.relay_list->relays[299]);
  make(std::move(s));
  SlowPing ping;
  daemon->services.probe = [&](const std::string &host) { return probe_latency(ping, host); };

  supervisor_pass(*daemon, 2);
  daemon->sweep.wait();

  EXPECT_LE(ping.most.load(), static_cast<int>(PROBE_CONCURRENCY));
  EXPECT_GT(ping.most.load(), 1) << "the probes still overlap";
  EXPECT_EQ(ping.pinged.size(), static_cast<std::size_t>(RELAYS));
  for (const auto &[host, times] : ping.pinged)
    EXPECT_EQ(times, 1) << host;
  EXPECT_EQ(state().latency.size(), static_cast<std::size_t>(RELAYS));
  EXPECT_EQ(state().latency.at("10.1.1.49"), 12u);
}

TEST_F(SupervisorTest, ProbeResultsForAReplacedListAreDropped) {
  DaemonState s;
  s.relay_list = three_relays();
  make(std::move(s));
  daemon->services.probe = [&](const std::string &host) -> std::optional<LatencySample> {
    if (host == "185.65.135.1") {
      // The lock is free while probes run: a refresh replaces the list.
      auto guard = daemon->shared.lock();
      (*guard)->relay_list->relays.pop_back();
    }
    return LatencySample{host, 5};
  };
  supervisor_pass(*daemon, 2);
  daemon->sweep.wait();
  EXPECT_TRUE(state().latency.empty());
}

// Probes that take their time (echo requests dropped, a lookup that hangs)
// hold no supervisor pass back: a tunnel that dies during the sweep is
// rebuilt in the very next pass, and the sweep still stores its results.
TEST_F(SupervisorTest, ALongSweepHoldsNoPassBack) {
  DaemonState s;
  s.relay_list = three_relays();
  make(std::move(s));
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int in_flight = 0;
  daemon->services.probe = [&](const std::string &host) -> std::optional<LatencySample> {
    std::unique_lock lock(mutex);
    ++in_flight;
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return released; });
    --in_flight;
    return LatencySample{host, 7};
  };
  auto probes_in_flight = [&] {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return in_flight > 0; });
    return in_flight;
  };
  supervisor_pass(*daemon, 2);
  EXPECT_GT(probes_in_flight(), 0) << "the pass waited for the sweep";

  // A tunnel that came up meanwhile, and has run for a while, dies.
  state().store.should_connect = true;
  state().tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
  state().live_tunnel.emplace(live_tunnel());
  state().live_tunnel->up_since = clock.mono - 1h;
  state().live_tunnel->engine = tunnel::Engine{std::make_unique<DeadEngine>(), "utun10", std::nullopt};
  supervisor_pass(*daemon, 3);
  EXPECT_EQ(connects.size(), 1u);
  EXPECT_GT(probes_in_flight(), 0) << "the reconnect waited for the sweep";

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  daemon->sweep.wait();
  EXPECT_EQ(state().latency.size(), 3u);
}

TEST_F(SupervisorTest, PoisonedLockEndsThePass) {
  state().store.should_connect = true;
  try {
    auto guard = daemon->shared.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error &) {
  }
  supervisor_first_act(*daemon);
  supervisor_pass(*daemon, 6);
  daemon->sweep.wait();
  EXPECT_TRUE(connects.empty());
}

} // namespace
} // namespace tindrell::daemon
