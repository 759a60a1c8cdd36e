// No freed block of the service's may still hold a private key: every copy
// of one is wiped before its memory is given back. Each case runs one path
// that carries a known key (the configuration exchange, a status poll
// through the relay, a bring-up, a key push, the stored record's copies) while every freed block is
// searched for a piece of that key. The fake engine's own copies are not
// counted.
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "freed_block_scan.hpp"
#include "main/rotation.hpp"
#include "main/services.hpp"
#include "main/supervisor.hpp"
#include "platform/uapi_relay.hpp"
#include "platform/unix_socket.hpp"
#include "service_fixture.hpp"
#include "tunnel/bring_up.hpp"
#include "tunnel/engine_config.hpp"

namespace tindrell::daemon {
namespace {

using namespace std::chrono_literals;
using tindrell::testing::FreedBlockCount;
using tindrell::testing::stop_watching;
using tindrell::testing::watch_freed_blocks;

constexpr std::string_view KEY = "5f3c9a1e7b2d4c6e8a0f1b3d5e7c9a2b4d6f8e0a1c3b5d7f9e2a4c6b8d0f1e3a";
constexpr std::string_view RELAY_KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Long enough to be found nowhere by chance, short enough to find a part.
constexpr std::string_view PIECE = KEY.substr(24, 16);

class FreedSecretsTest : public testing::ServiceFixture {
protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "freed-secrets.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    engine_dir = templ + "/engine/";
    relay_dir = templ + "/relay/";
    std::filesystem::create_directories(engine_dir);
    std::filesystem::create_directories(relay_dir);
    engines = std::make_unique<fakes::FakeEngineFactory>(engine_dir);
    engines->script([](fakes::FakeEngineScript &s) {
      s.on_start = [] { tindrell::testing::ignore_this_thread(); };
      s.get_prefix = "private_key=" + std::string(KEY) + "\nlisten_port=51820\n";
    });
    runner.answer("route -n get -inet default", "   route to: default\ndestination: default\n       mask: default\n"
                                                "    gateway: 192.168.1.1\n  interface: en0\n");
  }
  void TearDown() override {
    engines.reset();
    std::filesystem::remove_all(std::filesystem::path(engine_dir).parent_path().parent_path());
  }

  static void expect_no_copy_left(const FreedBlockCount &count) {
    EXPECT_GT(count.searched, 0u) << "the replaced operator delete saw no block";
    EXPECT_EQ(count.holding, 0u) << "freed blocks still holding a piece of the key";
  }

  std::string engine_dir, relay_dir;
  std::unique_ptr<fakes::FakeEngineFactory> engines;
};

TEST(FreedBlockScan, FindsTheKeyInABlockFreedUnwiped) {
  watch_freed_blocks(PIECE);
  { std::string copy(KEY); }
  FreedBlockCount count = stop_watching();
  EXPECT_GE(count.searched, 1u);
  EXPECT_EQ(count.holding, 1u);
}

TEST_F(FreedSecretsTest, ConfigurationExchange) {
  auto engine = engines->create("utun10", 2);
  ASSERT_TRUE(engine.ok()) << engine.error();
  const std::string config = "private_key=" + std::string(KEY) + "\n";

  watch_freed_blocks(PIECE);
  auto set = tunnel::wg_set(engine_dir, "utun10", config);
  auto stats = tunnel::wg_get(engine_dir, "utun10");
  FreedBlockCount count = stop_watching();
  ASSERT_TRUE(set.ok()) << set.error();
  ASSERT_TRUE(stats.ok()) << stats.error();
  expect_no_copy_left(count);
}

TEST_F(FreedSecretsTest, StatusPollsThroughTheRelay) {
  auto engine = engines->create("utun10", 2);
  ASSERT_TRUE(engine.ok()) << engine.error();
  auto relay = platform::UapiRelay::start(platform::engine_socket_path(relay_dir, "utun10"),
                                          platform::engine_socket_path(engine_dir, "utun10"), [] {
                                            return platform::WallTime{1'800'000'000, 0};
                                          });
  ASSERT_TRUE(relay.ok()) << relay.error();

  watch_freed_blocks(PIECE);
  bool all_read = true;
  for (int poll = 0; poll < 3; ++poll)
    all_read = tunnel::wg_get(relay_dir, "utun10").ok() && all_read;
  FreedBlockCount count = stop_watching();
  EXPECT_TRUE(all_read);
  expect_no_copy_left(count);
}

// The key goes in as the private key and as the preshared key; the first
// port gets no handshake, so the port switch sends the peer text again.
TEST_F(FreedSecretsTest, BringUp) {
  engines->script([](fakes::FakeEngineScript &s) { s.handshake_port = 443; });
  testing::FakeClock clock;
  std::atomic<bool> cancel{false};
  tunnel::TunnelSystem system{runner, *engines, clock, cancel};
  system.nudge = {"127.0.0.1", 9};
  tunnel::TunnelParams params;
  params.ipv4 = "10.64.0.2/32";
  params.ipv6 = "fc00:bbbb::2/128";
  params.relay_host = "192.0.2.10";
  params.ports = {51820, 443};
  params.relay_key = RELAY_KEY;
  params.kill_switch = false;
  const std::optional<crypto::SecretText> preshared_key(crypto::SecretText{KEY});

  tunnel::KillSwitch kill_switch;
  tunnel::DnsOverride dns;
  std::optional<tunnel::LiveTunnel> no_tunnel;
  tunnel::Owners owners(no_tunnel, kill_switch, dns, runner, {});

  watch_freed_blocks(PIECE);
  bool up = false;
  {
    auto result = tunnel::bring_up_tunnel(system, params, KEY, preshared_key, true, owners);
    up = std::holds_alternative<tunnel::LiveTunnel>(result);
  }
  FreedBlockCount count = stop_watching();
  EXPECT_TRUE(up);
  expect_no_copy_left(count);
}

TEST_F(FreedSecretsTest, KeyPushIntoAClassicalTunnel) {
  auto engine = engines->create("utun10", 2);
  ASSERT_TRUE(engine.ok()) << engine.error();
  DaemonState state;
  state.live_tunnel.emplace(live_tunnel());
  state.live_tunnel->engine = tunnel::Engine{nullptr, "utun10", std::nullopt};
  state.pq_retry_after = std::chrono::steady_clock::time_point::max();
  state.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
  state.store.account_number = "1234567890123456";
  state.store.device = DeviceKey{"d", std::string(64, 'a'), "10.1.0.2", "fc00::2", 0, std::nullopt};
  Services s = services();
  s.rotation.due = [](const DaemonState &, std::uint64_t) { return true; };
  s.rotation.begin = [](DaemonState &, const std::string &) -> std::variant<RotationCall, RotationStep> {
    return RotationStep{RotationStep::Kind::Rotated, crypto::SecretText(KEY)};
  };
  s.engine_set = [this](const std::string &name, std::string_view config) {
    return tunnel::wg_set(engine_dir, name, config);
  };
  runner.answer("route -n get -inet default", "interface: utun10\n");
  // The relay keeps its way out; without it the pass reads a lost link and holds the push back.
  runner.answer("netstat -rna -f inet", "185.65.135.1 192.168.1.1 UGHS en0\n");
  auto daemon = std::make_unique<Daemon>(std::move(state), std::move(s));

  watch_freed_blocks(PIECE);
  supervisor_pass(*daemon, 1);
  FreedBlockCount count = stop_watching();
  auto guard = daemon->shared.lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE((*guard)->live_tunnel->rekey_started) << "no key was pushed";
  expect_no_copy_left(count);
}

// A connect copies the stored record, a rotation hands a copy of it back:
// neither may leave a key behind when it goes.
TEST_F(FreedSecretsTest, CopiesOfTheStoredDeviceKey) {
  std::optional<DeviceKey> stored = DeviceKey{"d", std::string(KEY), "10.1.0.2", "fc00::2", 0, std::string(KEY)};

  watch_freed_blocks(PIECE);
  {
    std::optional<DeviceKey> copy = stored;
    RotationOutcome outcome{RotationOutcome::Rotated{*copy}};
  }
  FreedBlockCount count = stop_watching();
  expect_no_copy_left(count);
}

} // namespace
} // namespace tindrell::daemon
