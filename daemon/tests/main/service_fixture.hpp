// Fakes below the service's own code: the shared scripted program runner, a clock the test moves, and a daemon state
// with a state folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "main/services.hpp"
#include "main/state.hpp"
#include "tindrell/testing/scripted_runner.hpp"

namespace tindrell::daemon::testing {

using ScriptedRunner = tindrell::testing::ScriptedRunner;

class FakeClock final : public Clock {
public:
  std::uint64_t unix_now() const override { return unix; }
  std::chrono::steady_clock::time_point monotonic_now() const override { return mono; }
  void sleep(std::chrono::milliseconds duration) const override {
    sleeps.push_back(duration);
    mono += duration;
  }
  std::uint64_t unix = 1'800'000'000;
  mutable std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  mutable std::vector<std::chrono::milliseconds> sleeps;
};

inline const std::string PF_ENABLE_ERR = "No ALTQ support in kernel\npf enabled\nToken : 555\n";

// A temporary state folder (TINDRELL_STATE_DIR) and services whose seams the
// test scripts.
class ServiceFixture : public ::testing::Test {
protected:
  ServiceFixture() {
    char tmpl[] = "/tmp/tindrell-service-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    ::setenv("TINDRELL_STATE_DIR", dir.c_str(), 1);
    runner.answer("pfctl -E", "", PF_ENABLE_ERR);
  }
  ~ServiceFixture() override {
    ::unsetenv("TINDRELL_STATE_DIR");
    std::filesystem::remove_all(dir);
  }

  Services services() {
    Services s{runner, clock, {}, {}, {}, {}, {}, {}};
    s.connect = [this](DaemonState &state, const std::optional<std::string> &country) {
      connects.push_back(country);
      return connect(state, country);
    };
    s.probe = [](const std::string &) { return std::optional<LatencySample>{}; };
    s.engine_stats = [this](const std::string &) -> Result<tunnel::EngineStats> { return stats; };
    s.engine_set = [this](const std::string &, std::string_view text) -> Result<void> {
      engine_sets.emplace_back(text);
      return engine_set_result;
    };
    s.peers.peer_uid = [this](int) -> Result<uid_t> { return peer; };
    s.peers.console_owner = [this] { return console; };
    return s;
  }

  // A live tunnel whose teardown goes through the recording runner.
  tunnel::LiveTunnel live_tunnel() {
    tunnel::LiveTunnel live(tunnel::TunnelRoutes(runner, "utun10", "185.65.135.1", {"en0", "192.168.1.1"}));
    live.up_since = clock.mono;
    live.connected_since = 1'799'999'000;
    return live;
  }

  // The block held by reference `token`, as a start-up leaves it.
  void hold_block(DaemonState &state, const std::string &token) {
    state.kill_switch = tunnel::KillSwitch::holding_block(tunnel::PfReference(runner, token));
  }
  // What a connect behind the kill switch leaves: rules for its tunnel, kept
  // on by the reference held, or by `token` when none is.
  void guard_again(DaemonState &state, const std::string &token) {
    if (!state.kill_switch.held()) {
      state.kill_switch = tunnel::KillSwitch::holding_tunnel_rules(tunnel::PfReference(runner, token));
      return;
    }
    tindrell::testing::ScriptedRunner quiet;
    ASSERT_TRUE(state.kill_switch.guard(quiet, "utun10", {}, false, {}));
  }
  // A live tunnel behind the kill switch's rules, kept on by `token`.
  void guarded_tunnel(DaemonState &state, const std::string &token) {
    state.live_tunnel.emplace(live_tunnel());
    state.kill_switch = tunnel::KillSwitch::holding_tunnel_rules(tunnel::PfReference(runner, token));
  }

  std::string saved_file() const {
    std::ifstream in(dir + "/state.json");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string dir;
  ScriptedRunner runner;
  FakeClock clock;
  std::function<Result<void>(DaemonState &, const std::optional<std::string> &)> connect =
      [](DaemonState &, const std::optional<std::string> &) -> Result<void> { return fail("no relay"); };
  std::vector<std::optional<std::string>> connects;
  Result<tunnel::EngineStats> stats = tunnel::EngineStats{};
  std::vector<std::string> engine_sets;
  Result<void> engine_set_result;
  Result<uid_t> peer = uid_t{0};
  std::optional<uid_t> console = uid_t{501};
};

} // namespace tindrell::daemon::testing
