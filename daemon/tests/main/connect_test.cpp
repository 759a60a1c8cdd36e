#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connect_fakes.hpp"
#include "control_plane_fixture.hpp"
#include "crypto/base64.hpp"
#include "main/connect.hpp"
#include "main/refresh.hpp"
#include "main/state_file.hpp"

using namespace tindrell;
using namespace tindrell::daemon;
using namespace tindrell::daemon::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tindrell::testing::FakeAnswer;

namespace {

const std::string DEVICE_KEY = FakeRandom::key_hex(0x11);
const std::string PENDING_KEY = FakeRandom::key_hex(0x22);
const std::string DEVICE_PATH = "/api/v1/devices/dev-1";

std::string relay_key(std::size_t bytes = 32) {
  std::vector<std::uint8_t> raw(bytes, 0x33);
  return crypto::base64_encode(raw);
}
const std::string RELAY_KEY_HEX = FakeRandom::key_hex(0x33);

struct R {
  std::string name;
  std::string code;
  bool online = true;
  std::uint16_t port = 51820;
  std::string key = relay_key();
};

std::string relays_json(const std::vector<R> &relays, bool with_blocking = false) {
  std::string out = R"({"relays":[)";
  for (std::size_t i = 0; i < relays.size(); ++i) {
    const R &r = relays[i];
    if (i) out += ",";
    out += R"({"name":")" + r.name + R"(","country_code":")" + r.code + R"(","country_name":"Name of )" + r.code +
           R"(","city":"City of )" + r.name + R"(","host":")" + r.name + R"(.example","port":)" +
           std::to_string(r.port) + R"(,"public_key":")" + r.key + R"(","online":)" + (r.online ? "true" : "false") +
           "}";
  }
  out += R"(],"dns":{"ipv4":"10.64.0.1","ipv6":"fc00::1"})";
  if (with_blocking) out += R"(,"dns_blocking":{"ipv4":"100.64.0.3","ipv6":"fc00::3"})";
  return out + "}";
}

const std::vector<R> RELAYS = {{"se1", "SE"}, {"se2", "SE"}, {"de1", "DE"}, {"at1", "AT", false}};
const std::string ME_WITH_DEVICE = R"({"expires_at":"2027-01-31T00:00:00Z","active":true,"devices":[{"id":"dev-1"}]})";

class ConnectTest : public ControlPlaneFixture {
protected:
  void SetUp() override {
    ControlPlaneFixture::SetUp();
    clock.now = 1'800'000'000; // even: index 0 of two candidates
    state.store.device = DeviceKey{"dev-1", DEVICE_KEY, "10.139.1.2", "fc00::b:2", clock.now - 1000, std::nullopt};
    state.latency = {{"de1.example", 10}, {"se1.example", 30}};
    server.script("/api/v1/me", {FakeAnswer::json(200, ME_WITH_DEVICE)});
    server.script("/api/v1/relays", {FakeAnswer::json(200, relays_json(RELAYS))});
  }

  // The live tunnel's teardown runs on the runner, which goes before the
  // base fixture's state does.
  void TearDown() override {
    state.live_tunnel.reset();
    ControlPlaneFixture::TearDown();
  }

  Result<void> run(std::optional<std::string> country = std::nullopt) { return connect(state, country, system); }
  Store saved() { return load_store(dir).store; }
  // The block held as a start-up leaves it.
  void hold_block(const std::string &token) {
    state.kill_switch = tunnel::KillSwitch::holding_block(tunnel::PfReference(runner, token));
  }
  std::string connected_relay() const {
    const auto *c = std::get_if<Tunnel::Connected>(&state.tunnel.value);
    return c ? c->relay : "";
  }

  FakeRandom random;
  RecordingRunner runner;
  FakeBringUp bring_up{runner};
  FakePqExchanger pq;
  std::atomic<bool> cancel{false};
  std::vector<std::string> log;
  ConnectSystem system{clock, bring_up, pq, random, cancel, [this](const std::string &l) { log.push_back(l); }, runner};
};

TEST_F(ConnectTest, UpgradesToThePostQuantumTunnel) {
  state.store.kill_switch = false;
  ASSERT_TRUE(run()) << "connect";

  ASSERT_EQ(bring_up.calls.size(), 2u);
  const BringUpCall &first = bring_up.calls[0];
  EXPECT_TRUE(first.bootstrap);
  EXPECT_EQ(first.private_key, DEVICE_KEY);
  EXPECT_EQ(first.preshared_key, std::nullopt);
  tunnel::TunnelParams expected;
  expected.ipv4 = "10.139.1.2";
  expected.ipv6 = "fc00::b:2";
  expected.relay_host = "de1.example";
  expected.ports = {51820, 443, 53};
  expected.relay_key = RELAY_KEY_HEX;
  expected.dns_ipv4 = expected.plain_dns_ipv4 = "10.64.0.1";
  expected.dns_ipv6 = expected.plain_dns_ipv6 = "fc00::1";
  expected.kill_switch = false;
  expected.local_network = false;
  EXPECT_EQ(first.params, expected);

  const BringUpCall &full = bring_up.calls[1];
  EXPECT_FALSE(full.bootstrap);
  EXPECT_EQ(full.private_key, std::string(64, 'e'));
  EXPECT_EQ(full.preshared_key, std::string(64, 'f'));
  EXPECT_EQ(full.params, expected);
  EXPECT_EQ(pq.calls, 1);
  EXPECT_EQ(runner.teardowns_of("utun10"), 1); // the bootstrap tunnel
  EXPECT_EQ(runner.teardowns_of("utun11"), 0);

  ASSERT_TRUE(state.live_tunnel);
  EXPECT_TRUE(state.live_tunnel->quantum);
  EXPECT_EQ(state.tunnel, (Tunnel{Tunnel::Connected{"de1", "Name of DE", "City of de1"}}));
  EXPECT_TRUE(log.empty());
  Store file = saved();
  EXPECT_TRUE(file.should_connect);
  EXPECT_FALSE(file.protected_);
  EXPECT_EQ(file.dns.backup(), (tunnel::DnsBackup{{"Wi-Fi", {"192.168.1.1"}}}));
  EXPECT_EQ(file.device, state.store.device); // the device key stays, the fresh key is never stored
  EXPECT_EQ(file.device->private_key, DEVICE_KEY);
}

// A service killed the moment the tunnel's servers are set finds the
// machine's own in the state file when it starts again, whichever full
// bring-up set them: the post-quantum one, its fallback, or the direct one
// while the exchange waits.
TEST_F(ConnectTest, TheStateFileHoldsTheDnsBackupBeforeTheServersChange) {
  struct Case {
    const char *name;
    bool exchange_fails;
    bool exchange_waits;
  };
  for (const Case &c :
       {Case{"post-quantum", false, false}, Case{"fallback", true, false}, Case{"direct", false, true}}) {
    SCOPED_TRACE(c.name);
    state.live_tunnel.reset();
    state.store.dns = tunnel::DnsOverride();
    ASSERT_TRUE(save_store(state));
    if (c.exchange_fails) pq.result = fail("the exchange failed");
    state.pq_retry_after.reset();
    if (c.exchange_waits) state.pq_retry_after = clock.monotonic_now() + std::chrono::seconds(100);
    std::vector<tunnel::DnsBackup> on_disk;
    bring_up.on_dns_change = [&] { on_disk.push_back(saved().dns.backup()); };
    ASSERT_TRUE(run()) << "connect";
    EXPECT_THAT(on_disk, ElementsAre(FakeBringUp::DNS_BACKUP));
  }
}

TEST_F(ConnectTest, FailedExchangeFallsBackAndWaitsBeforeTheNextOne) {
  pq.result = fail("the server did not complete the key exchange");
  ASSERT_TRUE(run());
  ASSERT_EQ(bring_up.calls.size(), 2u);
  EXPECT_EQ(bring_up.calls[1].private_key, DEVICE_KEY);
  EXPECT_EQ(bring_up.calls[1].preshared_key, std::nullopt);
  EXPECT_FALSE(bring_up.calls[1].bootstrap);
  EXPECT_FALSE(state.live_tunnel->quantum);
  EXPECT_THAT(log, ElementsAre("post-quantum: the server did not complete the key exchange"));
  EXPECT_EQ(state.pq_retry_after, clock.monotonic_now() + std::chrono::seconds(120));

  // Within the 120 s: straight to the full tunnel.
  clock.now += 119;
  bring_up.calls.clear();
  ASSERT_TRUE(run());
  ASSERT_EQ(bring_up.calls.size(), 1u);
  EXPECT_FALSE(bring_up.calls[0].bootstrap);
  EXPECT_EQ(pq.calls, 1);

  clock.now += 1;
  bring_up.calls.clear();
  pq.result = PqKeys{crypto::SecretText(std::string(64, 'e')), crypto::SecretText(std::string(64, 'f'))};
  ASSERT_TRUE(run());
  ASSERT_EQ(bring_up.calls.size(), 2u);
  EXPECT_TRUE(bring_up.calls[0].bootstrap);
  EXPECT_TRUE(state.live_tunnel->quantum);
}

TEST_F(ConnectTest, CountryChoice) {
  struct Case {
    std::optional<std::string> argument;
    std::optional<std::string> stored_before;
    std::optional<std::string> stored_after;
    const char *relay;
  };
  const std::vector<Case> cases = {
      {"auto", "SE", std::nullopt, "de1"}, // automatic: lowest latency
      {std::nullopt, "SE", "SE", "se1"},   // the stored choice
      {"se", std::nullopt, "se", "de1"},   // kept as given, matches no code
      {"XX", "SE", "XX", "de1"},           // a code no relay has
      {"SE", std::nullopt, "SE", "se1"},   {std::nullopt, std::nullopt, std::nullopt, "de1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argument.value_or("null") + " after " + c.stored_before.value_or("none"));
    state.store.country = c.stored_before;
    auto r = run(c.argument);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(state.store.country, c.stored_after);
    EXPECT_EQ(saved().country, c.stored_after);
    EXPECT_EQ(connected_relay(), c.relay);
  }
}

TEST_F(ConnectTest, CountryRelayByTimeAndNoneOnline) {
  clock.now = 1'800'000'001;
  ASSERT_TRUE(run("SE"));
  EXPECT_EQ(connected_relay(), "se2");

  auto r = run("AT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No server available in this country right now.");
  EXPECT_EQ(state.tunnel, Tunnel{Tunnel::Connecting{}});
  EXPECT_FALSE(state.live_tunnel);
}

TEST_F(ConnectTest, PortsAndRelayKey) {
  // Each reconnect here asks the control plane, which a kill-switch block
  // left by the tunnel before would keep out.
  state.store.kill_switch = false;
  for (std::uint16_t port : {51820, 443, 53}) {
    server.script("/api/v1/relays", {FakeAnswer::json(200, relays_json({{"se1", "SE", true, port}}))});
    bring_up.calls.clear();
    ASSERT_TRUE(run());
    std::vector<std::uint16_t> expected = port == 443  ? std::vector<std::uint16_t>{443, 53}
                                          : port == 53 ? std::vector<std::uint16_t>{53, 443}
                                                       : std::vector<std::uint16_t>{51820, 443, 53};
    EXPECT_EQ(bring_up.calls.at(0).params.ports, expected);
  }

  server.script("/api/v1/relays", {FakeAnswer::json(200, relays_json({{"se1", "SE", true, 51820, relay_key(31)}}))});
  bring_up.calls.clear();
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid relay key");
  EXPECT_TRUE(bring_up.calls.empty());
  EXPECT_EQ(state.relay_list->relays.at(0).public_key, relay_key(31)); // the list was refreshed first
}

TEST_F(ConnectTest, BlockingDnsWhenAsked) {
  server.script("/api/v1/relays", {FakeAnswer::json(200, relays_json(RELAYS, true))});
  state.store.block_ads = true;
  ASSERT_TRUE(run());
  const tunnel::TunnelParams &p = bring_up.calls.at(0).params;
  EXPECT_EQ(p.dns_ipv4, "100.64.0.3");
  EXPECT_EQ(p.dns_ipv6, "fc00::3");
  EXPECT_EQ(p.plain_dns_ipv4, "10.64.0.1");
  EXPECT_TRUE(p.dns_differs);
}

TEST_F(ConnectTest, RelayListFailures) {
  // Each reconnect here asks the control plane, which a kill-switch block
  // left by the tunnel before would keep out.
  state.store.kill_switch = false;
  // Nothing held: a network failure ends the connect.
  server.script("/api/v1/relays", {FakeAnswer::json(200, "not json")});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::StartsWith("network error: "));

  // A held list carries a network failure, not a server failure.
  state.relay_list = api::read_relays(relays_json(RELAYS)).value();
  ASSERT_TRUE(run());
  EXPECT_EQ(connected_relay(), "de1");

  // A proxy's or load balancer's 5xx is an outage like a time-out: the held
  // list serves. Any other refusal is the control plane's word and stands.
  struct Case {
    FakeAnswer answer;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {FakeAnswer::json(502, "<html><body>Bad Gateway</body></html>"), std::nullopt},
      {FakeAnswer::json(503, R"({"error":{"message":"maintenance"}})"), std::nullopt},
      {FakeAnswer::json(500, ""), std::nullopt},
      {FakeAnswer::json(403, R"({"error":{"message":"Too many devices."}})"), "Too many devices."},
      {FakeAnswer::json(404, "<html></html>"), "server returned 404"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer.status);
    server.script("/api/v1/relays", {c.answer});
    r = run();
    EXPECT_EQ(r.ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
    EXPECT_TRUE(state.relay_list);
  }

  // Without a list the 5xx ends the connect with its text.
  state.relay_list.reset();
  server.script("/api/v1/relays", {FakeAnswer::json(503, R"({"error":{"message":"maintenance"}})")});
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "maintenance");
}

// The device check's account answer is the freshest word on the account:
// an expired one is said at once, not after every port has timed out.
TEST_F(ConnectTest, TheDeviceChecksAccountAnswerUpdatesTheSummary) {
  state.store.kill_switch = false;
  state.store.account_expires = clock.now + 30 * 86'400 + 60;
  state.store.account_active = true;
  state.cached_account = Account{"3456", 30, true};
  state.countries = {Country{"SE", "Name of SE", true, 30}};
  server.script("/api/v1/me", {FakeAnswer::json(200, R"({"expires_at":"2027-01-10T00:00:00Z","active":false,)"
                                                     R"("devices":[{"id":"dev-1"}]})")});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No time left on this account. Add time to your account to connect.");
  EXPECT_TRUE(bring_up.calls.empty());
  EXPECT_EQ(state.cached_account, (Account{"3456", 0, false}));
  EXPECT_TRUE(state.countries.empty());
  EXPECT_EQ(saved().account_active, false);
  EXPECT_EQ(saved().account_expires, 1'799'539'200u);
  EXPECT_EQ(state.store.device->id, "dev-1");

  // Time added: the same check says so and the connect goes on.
  server.script("/api/v1/me", {FakeAnswer::json(200, R"({"expires_at":"2027-02-15T00:00:00Z","active":true,)"
                                                     R"("devices":[{"id":"dev-1"}]})")});
  ASSERT_TRUE(run());
  EXPECT_EQ(state.cached_account, (Account{"3456", 30, true}));
  EXPECT_EQ(saved().account_active, true);
}

TEST_F(ConnectTest, DeviceGoneFromTheListIsRegisteredAnew) {
  server.script("/api/v1/me",
                {FakeAnswer::json(200, R"({"expires_at":"x","active":true,"devices":[{"id":"dev-9"}]})")});
  server.script("/api/v1/devices",
                {FakeAnswer::json(401, R"({"error":{"message":"expired"}})"),
                 FakeAnswer::json(200, R"({"id":"dev-2","ipv4_address":"10.139.7.7","ipv6_address":"fc00::7"})")});
  server.script("/api/v1/relays", {FakeAnswer::json(500, R"({"error":{"message":"down"}})")});
  const std::string fresh = FakeRandom::key_hex(random.next);

  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "down");
  DeviceKey expected{"dev-2", fresh, "10.139.7.7", "fc00::7", clock.now, std::nullopt};
  EXPECT_EQ(state.store.device, expected);
  EXPECT_EQ(saved().device, expected);
  auto posts = server.requests_to("/api/v1/devices");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer t1");
  EXPECT_EQ(posts[1].header("Authorization"), "Bearer t2");
}

TEST_F(ConnectTest, RegistersWhenNoDeviceIsHeld) {
  state.store.device.reset();
  random.failure = "OS Error: 5";
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OS Error: 5");

  random.failure.reset();
  server.script("/api/v1/auth", {FakeAnswer::json(403, R"({"error":{"message":"Invalid account number."}})")});
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid account number.");
  EXPECT_TRUE(server.requests_to("/api/v1/devices").empty());

  server.script("/api/v1/auth", {FakeAnswer::json(200, auth_answer("t1"))});
  server.script("/api/v1/devices",
                {FakeAnswer::json(200, R"({"id":"dev-5","ipv4_address":"10.139.5.5","ipv6_address":"fc00::5"})")});
  const std::string fresh = FakeRandom::key_hex(random.next);
  ASSERT_TRUE(run());
  EXPECT_EQ(bring_up.calls.at(0).private_key, fresh);
  EXPECT_EQ(bring_up.calls.at(0).params.ipv4, "10.139.5.5");
  EXPECT_EQ(bring_up.calls.at(0).params.ipv6, "fc00::5");
  EXPECT_TRUE(server.requests_to("/api/v1/me").empty());
  EXPECT_EQ(saved().device, (DeviceKey{"dev-5", fresh, "10.139.5.5", "fc00::5", clock.now, std::nullopt}));
}

TEST_F(ConnectTest, DeviceCheckThatSaysNothingKeepsTheDevice) {
  for (const FakeAnswer &me :
       {FakeAnswer::json(500, "oops"), FakeAnswer::json(200, R"({"expires_at":"x","active":true})")}) {
    server.script("/api/v1/me", {me});
    ASSERT_TRUE(run());
    EXPECT_EQ(state.store.device->id, "dev-1");
  }
  EXPECT_TRUE(server.requests_to("/api/v1/devices").empty());
}

TEST_F(ConnectTest, DueRotationReplacesTheDeviceCheck) {
  // Each reconnect here asks the control plane, which a kill-switch block
  // left by the tunnel before would keep out.
  state.store.kill_switch = false;
  state.store.device->rotated_at = clock.now - 345'600;
  server.script(DEVICE_PATH, {FakeAnswer::json(400, R"({"error":{"message":"bad key"}})")});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad key");
  EXPECT_TRUE(server.requests_to("/api/v1/me").empty());

  server.script(DEVICE_PATH,
                {FakeAnswer::json(200, R"({"id":"dev-1","ipv4_address":"1.1.1.1","ipv6_address":"::1"})")});
  const std::string fresh = FakeRandom::key_hex(random.next);
  ASSERT_TRUE(run());
  EXPECT_EQ(bring_up.calls.at(0).private_key, fresh);
  EXPECT_EQ(saved().device->private_key, fresh);

  // A device the control plane no longer knows is registered again.
  state.store.device->rotated_at = clock.now - 345'600;
  server.script(DEVICE_PATH, {FakeAnswer::json(404, "gone")});
  server.script("/api/v1/devices",
                {FakeAnswer::json(200, R"({"id":"dev-3","ipv4_address":"10.139.3.3","ipv6_address":"fc00::3"})")});
  ASSERT_TRUE(run());
  EXPECT_EQ(saved().device->id, "dev-3");
}

TEST_F(ConnectTest, PendingKeyRetry) {
  struct Case {
    const char *what;
    std::vector<FakeBringUp::Step> steps;
    bool cancel;
    std::vector<std::string> keys_tried;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"pending key works",
       {FakeBringUp::Fail{"first"}, FakeBringUp::Up{}},
       false,
       {DEVICE_KEY, PENDING_KEY},
       std::nullopt},
      {"both fail: the second error",
       {FakeBringUp::Fail{"first"}, FakeBringUp::Fail{"second"}},
       false,
       {DEVICE_KEY, PENDING_KEY},
       "second"},
      {"cancelled", {FakeBringUp::Fail{"first"}, FakeBringUp::Up{}}, true, {DEVICE_KEY}, "first"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    state.store.device = DeviceKey{"dev-1", DEVICE_KEY, "10.139.1.2", "fc00::b:2", clock.now - 1000, PENDING_KEY};
    // The rotation that a pending key makes due cannot reach the control plane.
    server.script(DEVICE_PATH, {FakeAnswer::json(200, "not json")});
    state.pq_retry_after = clock.monotonic_now() + std::chrono::seconds(1); // no bootstrap: one bring-up per key
    bring_up.calls.clear();
    bring_up.steps.assign(c.steps.begin(), c.steps.end());
    cancel = c.cancel;

    auto r = run();
    std::vector<std::string> tried;
    for (const BringUpCall &call : bring_up.calls)
      tried.push_back(call.private_key);
    EXPECT_EQ(tried, c.keys_tried);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(state.store.device->pending_private_key, PENDING_KEY);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    DeviceKey promoted{"dev-1", PENDING_KEY, "10.139.1.2", "fc00::b:2", clock.now, std::nullopt};
    EXPECT_EQ(state.store.device, promoted);
    EXPECT_EQ(saved().device, promoted);
  }
}

TEST_F(ConnectTest, PendingKeyRetryKeepsTheBootstrapAndUpgradesWithThePromotedKey) {
  state.store.device->pending_private_key = PENDING_KEY;
  server.script(DEVICE_PATH, {FakeAnswer::json(200, "not json")});
  bring_up.steps = {FakeBringUp::Fail{"first"}, FakeBringUp::Up{}};
  pq.result = fail("no answer");
  ASSERT_TRUE(run());
  ASSERT_EQ(bring_up.calls.size(), 3u);
  EXPECT_TRUE(bring_up.calls[0].bootstrap);
  EXPECT_TRUE(bring_up.calls[1].bootstrap);
  EXPECT_EQ(bring_up.calls[2].private_key, PENDING_KEY); // the fallback is the promoted key
}

TEST_F(ConnectTest, KillSwitchTokenIsNeverLost) {
  state.store.kill_switch = true;
  hold_block("pf-block");
  ASSERT_TRUE(run());
  ASSERT_EQ(bring_up.calls.size(), 2u);
  EXPECT_EQ(bring_up.calls[0].held, "pf-block");
  EXPECT_EQ(bring_up.calls[1].held, "pf-block"); // from the bootstrap tunnel
  EXPECT_EQ(state.kill_switch.held(), "pf-block");
  EXPECT_TRUE(state.kill_switch.guarding());
  EXPECT_FALSE(state.kill_switch.blocking());
  EXPECT_TRUE(saved().protected_);

  // A reconnect takes the old tunnel down with its rules kept, and a failure
  // of the full tunnel hands the token back.
  bring_up.calls.clear();
  bring_up.steps = {FakeBringUp::Up{}, FakeBringUp::Fail{"The server did not answer."}};
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The server did not answer.");
  ASSERT_EQ(bring_up.calls.size(), 2u);
  EXPECT_EQ(bring_up.calls[0].held, "pf-block");
  EXPECT_EQ(bring_up.calls[1].held, "pf-block");
  EXPECT_EQ(state.kill_switch.held(), "pf-block");
  EXPECT_TRUE(state.kill_switch.blocking());
  EXPECT_FALSE(state.live_tunnel);
  EXPECT_EQ(runner.teardowns_of("utun11"), 1); // the old full tunnel
  EXPECT_FALSE(runner.ran("pfctl"));           // no flush, no release

  // Logged out: the tunnel still goes down and the token stays held.
  bring_up.steps = {FakeBringUp::Up{}};
  bring_up.calls.clear();
  ASSERT_TRUE(run());
  state.store.account_number.reset();
  r = run("SE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Log in first.");
  EXPECT_FALSE(state.live_tunnel);
  EXPECT_EQ(state.kill_switch.held(), "pf-block");
  EXPECT_TRUE(state.kill_switch.blocking());
  EXPECT_EQ(state.tunnel, Tunnel{Tunnel::Connecting{}});
  Store file = saved();
  EXPECT_TRUE(file.should_connect);
  EXPECT_EQ(file.country, "SE");
  EXPECT_FALSE(runner.ran("pfctl"));
}

TEST_F(ConnectTest, ReconnectBehindTheKillSwitchKeepsTheTunnelsDnsAndItsBackup) {
  state.store.kill_switch = true;
  ASSERT_TRUE(run());
  const tunnel::DnsBackup machine = FakeBringUp::DNS_BACKUP;
  ASSERT_EQ(saved().dns.backup(), machine);

  // The tunnel goes while its rules stay: its DNS servers stay too, so no
  // name is asked outside it, and each new tunnel is handed the backup
  // rather than reading the old tunnel's servers as the machine's.
  runner.clear();
  bring_up.calls.clear();
  bring_up.steps = {FakeBringUp::Fail{"The server did not answer."}};
  ASSERT_FALSE(run());
  EXPECT_FALSE(runner.ran("networksetup"));
  EXPECT_EQ(state.store.dns.backup(), machine);
  EXPECT_EQ(saved().dns.backup(), machine);
  ASSERT_EQ(bring_up.calls.size(), 1u);
  EXPECT_EQ(bring_up.calls[0].held_dns, machine);

  bring_up.steps = {FakeBringUp::Up{}};
  bring_up.calls.clear();
  ASSERT_TRUE(run());
  for (const BringUpCall &call : bring_up.calls)
    EXPECT_EQ(call.held_dns, machine);
  EXPECT_EQ(saved().dns.backup(), machine);
}

TEST_F(ConnectTest, BehindTheBlockTheHeldDeviceAndRelayListServe) {
  // The block lets only the relays through: a control plane asked now would
  // only be waited on until its time-out.
  state.store.kill_switch = true;
  hold_block("pf-block");
  state.relay_list = api::read_relays(relays_json(RELAYS)).value();
  ASSERT_TRUE(run());
  EXPECT_EQ(connected_relay(), "de1");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(state.refresh_failed); // owed, now that the tunnel is up

  // Nothing held to connect with: the control plane is all there is.
  state.live_tunnel.reset();
  hold_block("pf-block");
  state.relay_list.reset();
  state.store.device.reset();
  server.script("/api/v1/devices",
                {FakeAnswer::json(200, R"({"id":"dev-2","ipv4_address":"10.139.1.3","ipv6_address":"fc00::b:3"})")});
  ASSERT_TRUE(run());
  EXPECT_FALSE(server.requests_to("/api/v1/devices").empty());
  EXPECT_FALSE(server.requests_to("/api/v1/relays").empty());
}

// Behind the block the held list is all there is, and it may name relays
// that have since been withdrawn or re-keyed: each failed attempt gives way
// to the next relay of the list (the chosen country's first), never to the
// same dead one again. Once every relay has failed, the next attempt asks
// the control plane as any connect does; when it cannot be reached, the
// status says what keeps a fresh list out, and the round starts over.
TEST_F(ConnectTest, BehindTheBlockAFailedRelayGivesWayToTheNext) {
  const std::string silent = "The server did not answer. Your network may block VPN traffic.";
  const std::set<std::string> all = {"se1.example", "se2.example", "de1.example"};
  struct Case {
    const char *name;
    std::optional<std::string> country;
    std::set<std::string> silent_hosts;
    bool control_plane_reachable;
    std::vector<std::string> tried;    // relay hosts, attempt by attempt
    std::vector<std::string> outcomes; // "" for connected
    std::size_t relay_fetches;
  };
  const Case cases[] = {
      {"automatic", std::nullopt, {"de1.example"}, true, {"de1.example", "se1.example"}, {silent, ""}, 0},
      {"country first, then any",
       "SE",
       {"se1.example", "se2.example"},
       true,
       {"se1.example", "se2.example", "de1.example"},
       {silent, silent, ""},
       0},
      {"all silent, a new list fetched",
       std::nullopt,
       all,
       true,
       {"de1.example", "se1.example", "se2.example", "de1.example", "se1.example"},
       {silent, silent, silent, silent, silent},
       1},
      {"all silent, the control plane out of reach",
       std::nullopt,
       all,
       false,
       {"de1.example", "se1.example", "se2.example", "de1.example"},
       {silent, silent, silent, HELD_RELAYS_FAILED_TEXT, silent},
       0},
  };
  const api::ApiClient reachable = state.api;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    state.live_tunnel.reset();
    state.failed_relays.clear();
    state.refresh_owed = false;
    state.store.kill_switch = true;
    state.store.country = c.country;
    state.api = reachable;
    if (!c.control_plane_reachable) {
      api::HttpSettings settings;
      settings.timeout = std::chrono::seconds(5);
      state.api =
          api::build_api_client("http://127.0.0.1:1", settings, [] { return std::chrono::system_clock::now(); });
    }
    hold_block("pf-block");
    state.relay_list = api::read_relays(relays_json(RELAYS)).value();
    bring_up.silent_hosts = c.silent_hosts;
    bring_up.calls.clear();
    server.clear();
    std::vector<std::string> outcomes;
    std::vector<std::string> tried;
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      std::size_t before = bring_up.calls.size();
      auto outcome = run();
      outcomes.push_back(outcome ? "" : outcome.error());
      if (bring_up.calls.size() > before) tried.push_back(bring_up.calls[before].params.relay_host);
      EXPECT_EQ(state.kill_switch.blocking(), !outcome.ok());
    }
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(server.requests_to("/api/v1/relays").size(), c.relay_fetches);
    // Up from the held list: the list is fetched through the tunnel next.
    EXPECT_EQ(state.refresh_owed, outcomes.back().empty());
  }
}

TEST_F(ConnectTest, ATakenReferenceIsOnRecordBeforeTheTunnelIsDone) {
  state.store.kill_switch = true;
  std::vector<std::vector<std::string>> on_disk;
  bring_up.on_dns_change = [&] { on_disk.push_back(saved().pf_tokens); };
  ASSERT_TRUE(run());
  ASSERT_FALSE(on_disk.empty());
  EXPECT_THAT(on_disk.front(), ElementsAre("pf-1"));
  EXPECT_THAT(saved().pf_tokens, ElementsAre("pf-1"));
}

// The state folder cannot take the backup at the moment it is saved: the
// connect fails with the save's error and no service's servers change.
TEST_F(ConnectTest, ADnsBackupThatCannotBeSavedFailsTheConnect) {
  state.store.kill_switch = false;
  int changes = 0;
  bring_up.on_dns_change = [&] { ++changes; };
  const std::string unwritable = dir + "/state.json/folder"; // below a file
  ASSERT_TRUE(save_store(state));
  ::setenv("TINDRELL_STATE_DIR", unwritable.c_str(), 1);
  ::testing::internal::CaptureStderr();
  auto r = run();
  (void)::testing::internal::GetCapturedStderr();
  ::setenv("TINDRELL_STATE_DIR", dir.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "store: Not a directory (os error 20)");
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(state.live_tunnel);
  EXPECT_FALSE(state.store.dns.holds_backup());
}

} // namespace
