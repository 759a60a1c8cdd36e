// A connect lets go of the state lock while it waits for the control plane
// or the post-quantum exchange: a disconnect or a setting change meanwhile is
// taken at once, and the connect that comes back finds the state moved on
// and leaves it alone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "connect_fakes.hpp"
#include "control_plane_fixture.hpp"
#include "main/connect.hpp"
#include "main/server.hpp"
#include "main/supervisor.hpp"

using namespace tindrell;
using namespace tindrell::daemon;
using namespace tindrell::daemon::testing;
using tindrell::testing::FakeAnswer;
using namespace std::chrono_literals;

namespace {

struct Case;
void PrintTo(const Case &c, std::ostream *out);

const std::string ME = R"({"expires_at":"2027-01-31T00:00:00Z","active":true,"devices":[{"id":"dev-1"}]})";
const std::string RELAYS =
    R"({"relays":[{"name":"se1","country_code":"SE","country_name":"Sweden","city":"Malmo","host":"se1.example",)"
    R"("port":51820,"public_key":"MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=","online":true}],)"
    R"("dns":{"ipv4":"10.64.0.1","ipv6":"fc00::1"}})";

// The first pass waits until the test lets it go, or until the cancel flag
// is set or its caller's stop check says so, as the service's exchange and
// handshake wait do; the others go at once.
class Latch {
public:
  void pass(const std::function<bool()> &stop = {}) {
    std::unique_lock lock(mutex_);
    if (calls_++ == 0) {
      changed_.notify_all();
      while (!released_ && !(honour_cancel && (CANCEL_REQUESTED.load() || (stop && stop()))))
        changed_.wait_for(lock, 10ms);
      ended_by_cancel = !released_;
    }
  }
  std::atomic<bool> ended_by_cancel{false};
  // Until set, the wait ignores the flag: the test first sees a request
  // taken while the connect surely still waits.
  std::atomic<bool> honour_cancel{false};
  void wait_for_first() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool released_ = false;
};

// A post-quantum exchange that waits at the latch.
class HeldPqExchanger final : public PqExchanger {
public:
  explicit HeldPqExchanger(Latch &latch) : latch_(latch) {}
  Result<PqKeys> exchange(const std::function<bool()> &stop) override {
    latch_.pass(stop);
    return PqKeys{crypto::SecretText(std::string(64, 'e')), crypto::SecretText(std::string(64, 'f'))};
  }

private:
  Latch &latch_;
};

enum class Wait { Exchange, Handshake, AccountCheck, RelayList };
enum class Initiator { Request, Supervisor };

struct Case {
  const char *name;
  Wait wait;
  Initiator initiator;
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class ConnectAwayTest : public ControlPlaneFixture, public ::testing::WithParamInterface<Case> {
protected:
  void SetUp() override {
    ControlPlaneFixture::SetUp();
    const Case &c = GetParam();
    state.store.device =
        DeviceKey{"dev-1", FakeRandom::key_hex(0x11), "10.139.1.2", "fc00::b:2", clock.now - 1000, std::nullopt};
    state.store.kill_switch = true;
    // The first answer of the case's call never comes: the connect waits
    // for the client's time-out, and a request that waited for the connect
    // is answered only after it. Later calls (a rebuild's) are answered.
    api::HttpSettings settings;
    settings.timeout = client_timeout();
    state.api = api::build_api_client(server.base_url(), settings, [] { return std::chrono::system_clock::now(); });
    auto first = [&](Wait wait, const std::string &body) {
      std::vector<FakeAnswer> answers;
      if (c.wait == wait) answers.push_back(FakeAnswer::never());
      answers.push_back(FakeAnswer::json(200, body));
      return answers;
    };
    server.script("/api/v1/me", first(Wait::AccountCheck, ME));
    server.script("/api/v1/relays", first(Wait::RelayList, RELAYS));
    bring_up.cancel = &CANCEL_REQUESTED;
    if (c.wait == Wait::Handshake)
      bring_up.handshake_wait = [this](const std::function<bool()> &stop) { latch.pass(stop); };
    if (c.wait != Wait::Exchange && c.wait != Wait::Handshake) latch.release();
    if (c.initiator == Initiator::Supervisor) {
      // A classical tunnel whose post-quantum retry is due: the supervisor
      // rebuilds it.
      state.store.should_connect = true;
      state.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
      state.live_tunnel.emplace(tunnel::TunnelRoutes(runner, "utun9", "", {}));
      state.live_tunnel->up_since = clock.monotonic_now();
    }
    Services s{runner, clock, {}, {}, {}, {}, {}, {}};
    s.connect = [this](DaemonState &st, const std::optional<std::string> &country) {
      return connect(st, country, system);
    };
    s.probe = [](const std::string &) { return std::optional<LatencySample>{}; };
    s.engine_stats = [](const std::string &) -> Result<tunnel::EngineStats> { return tunnel::EngineStats{}; };
    s.engine_set = [](const std::string &, std::string_view) -> Result<void> { return {}; };
    daemon = std::make_unique<Daemon>(std::move(state), std::move(s));
  }

  void TearDown() override {
    latch.release();
    if (connecting.valid()) connecting.wait();
    daemon.reset();
    ControlPlaneFixture::TearDown();
  }

  // Starts the connect (the user's request or the supervisor's rebuild) and
  // returns once it waits on what the case says.
  void start_connect() {
    if (GetParam().initiator == Initiator::Request)
      connecting = std::async(std::launch::async,
                              [this] { return handle_request(*daemon, Request{Request::Connect{std::nullopt}}); });
    else
      connecting = std::async(std::launch::async, [this] {
        supervisor_pass(*daemon, 1);
        return Response{};
      });
    if (GetParam().wait == Wait::Exchange || GetParam().wait == Wait::Handshake) {
      latch.wait_for_first();
    } else {
      const std::string path = GetParam().wait == Wait::AccountCheck ? "/api/v1/me" : "/api/v1/relays";
      while (server.requests_to(path).empty())
        std::this_thread::sleep_for(5ms);
    }
  }

  // How long the connect's control-plane calls may wait for an answer.
  virtual std::chrono::seconds client_timeout() const { return 3s; }

  bool waits_at_latch() const { return GetParam().wait == Wait::Exchange || GetParam().wait == Wait::Handshake; }

  // The request's answer, taken while the connect still waits; none if it
  // waited for the connect.
  std::optional<Response> ask_while_waiting(Request request) {
    auto asked = std::async(std::launch::async, [&] { return handle_request(*daemon, request); });
    // The connect waits until released, or for the client's 3 s.
    bool before =
        asked.wait_for(8s) == std::future_status::ready && connecting.wait_for(0s) != std::future_status::ready;
    // A disconnect ends the waiting exchange or handshake, though it was
    // done (and its cancel flag cleared) while the connect waited: its new
    // wish does.
    latch.honour_cancel = true;
    if (before && request.is<Request::Disconnect>() && waits_at_latch()) (void)connecting.wait_for(8s);
    latch.release();
    Response answer = asked.get();
    connecting.wait();
    if (!before) return std::nullopt;
    return answer;
  }

  RecordingRunner runner;
  FakeRandom random;
  FakeBringUp bring_up{runner};
  Latch latch;
  HeldPqExchanger pq{latch};
  std::atomic<bool> cancel{false};
  ConnectSystem system{clock, bring_up, pq, random, CANCEL_REQUESTED, [](const std::string &) {}, runner};
  std::unique_ptr<Daemon> daemon;
  std::future<Response> connecting;
};

TEST_P(ConnectAwayTest, ADisconnectIsTakenWhileTheConnectWaits) {
  start_connect();
  auto answer = ask_while_waiting(Request{Request::Disconnect{}});
  ASSERT_TRUE(answer) << "the disconnect waited for the connect";
  ASSERT_TRUE(answer->is<Response::Status>());
  EXPECT_EQ(answer->get<Response::Status>()->status.tunnel, Tunnel(Tunnel::Disconnected{}));

  // The connect that came back afterwards changed nothing.
  auto guard = daemon->shared.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->tunnel, Tunnel(Tunnel::Disconnected{}));
  EXPECT_FALSE((*guard)->live_tunnel);
  EXPECT_FALSE((*guard)->store.should_connect);
  EXPECT_FALSE((*guard)->kill_switch.blocking());
  EXPECT_TRUE((*guard)->connects_away.empty());
  EXPECT_EQ((*guard)->failures, 0u);
  for (const BringUpCall &call : bring_up.calls)
    EXPECT_TRUE(call.bootstrap) << "no full tunnel is built after the disconnect";
  EXPECT_EQ(latch.ended_by_cancel.load(), waits_at_latch()) << "the wait ran on after the disconnect";
  EXPECT_FALSE(CANCEL_REQUESTED.load()) << "the flag outlived the disconnect";
  // The bootstrap tunnel, when it was up or being built, went with the
  // disconnect.
  const bool built = GetParam().wait == Wait::Exchange || GetParam().wait == Wait::Handshake;
  EXPECT_EQ(runner.teardowns_of("utun10"), built ? 1 : 0);
  if (GetParam().initiator == Initiator::Request) {
    Response connected = connecting.get();
    ASSERT_TRUE(connected.is<Response::Status>());
    EXPECT_EQ(connected.get<Response::Status>()->status.tunnel, Tunnel(Tunnel::Disconnected{}));
  }
}

TEST_P(ConnectAwayTest, ASettingChangeIsTakenWhileTheConnectWaitsAndRebuilds) {
  start_connect();
  auto answer = ask_while_waiting(Request{Request::SetBlockAds{true}});
  ASSERT_TRUE(answer) << "the setting change waited for the connect";
  ASSERT_TRUE(answer->is<Response::Status>());

  // The setting's own rebuild stands; the connect that came back after it
  // left it alone.
  auto guard = daemon->shared.lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE((*guard)->store.block_ads);
  EXPECT_EQ((*guard)->tunnel, (Tunnel{Tunnel::Connected{"se1", "Sweden", "Malmo"}}));
  ASSERT_TRUE((*guard)->live_tunnel);
  EXPECT_TRUE((*guard)->live_tunnel->quantum);
  EXPECT_EQ((*guard)->live_tunnel->interface_name(), "utun1" + std::to_string(bring_up.made - 1));
  EXPECT_TRUE((*guard)->connects_away.empty());
  ASSERT_FALSE(bring_up.calls.empty());
  EXPECT_FALSE(bring_up.calls.back().bootstrap);
  // Every tunnel but the last was taken down, the waiting one's bootstrap too.
  for (int made = 0; made + 1 < bring_up.made; ++made)
    EXPECT_EQ(runner.teardowns_of("utun1" + std::to_string(made)), 1) << made;
}

// A disconnect while a connect waits cancels that connect, not the user's
// next one right after it.
TEST_P(ConnectAwayTest, AConnectRightAfterTheDisconnectIsNotCancelled) {
  start_connect();
  auto disconnected =
      std::async(std::launch::async, [&] { return handle_request(*daemon, Request{Request::Disconnect{}}); });
  ASSERT_EQ(disconnected.wait_for(8s), std::future_status::ready);
  Response again = handle_request(*daemon, Request{Request::Connect{std::nullopt}});
  {
    // The superseded connect may wait on; the supervisor tends the new
    // tunnel all the same.
    auto guard = daemon->shared.lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(connect_waiting(**guard));
  }
  latch.release();
  connecting.wait();
  ASSERT_TRUE(again.is<Response::Status>());
  EXPECT_EQ(again.get<Response::Status>()->status.tunnel, (Tunnel{Tunnel::Connected{"se1", "Sweden", "Malmo"}}));
  auto guard = daemon->shared.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->tunnel, (Tunnel{Tunnel::Connected{"se1", "Sweden", "Malmo"}}));
  EXPECT_TRUE((*guard)->live_tunnel);
  EXPECT_FALSE(CANCEL_REQUESTED.load());
}

// While the tunnel is being built without the lock, the status shows no
// tunnel yet, and the rules loaded for it block, as the block did before.
TEST_P(ConnectAwayTest, WhileTheTunnelIsBuiltItsRulesShowAsBlocking) {
  start_connect();
  auto status = daemon->shared.status();
  latch.release();
  connecting.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->tunnel, Tunnel(Tunnel::Connecting{}));
  EXPECT_EQ(status->blocking, waits_at_latch());
  EXPECT_FALSE(status->stats) << "a tunnel not up yet shows no counters";
}

// A setting changed while the only connect under way waits is taken, and
// the attempt made again with it; that attempt's failure is the tunnel's
// error, not the setting's, and the supervisor's retries go on.
TEST_P(ConnectAwayTest, ASettingDuringAFailingAttemptIsNotAFailedRequest) {
  bring_up.steps = {FakeBringUp::Up{},
                    FakeBringUp::Fail{"The server did not answer. Your network may block VPN traffic."}};
  start_connect();
  Response set = handle_request(*daemon, Request{Request::SetBlockAds{true}});
  latch.release();
  connecting.wait();
  ASSERT_TRUE(set.is<Response::Status>()) << "the rebuild's failure was the setting's answer";
  auto guard = daemon->shared.lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE((*guard)->store.block_ads);
  EXPECT_TRUE((*guard)->store.should_connect);
  EXPECT_EQ((*guard)->tunnel, Tunnel(Tunnel::Error{"The server did not answer. Your network may block VPN traffic."}));
}

// A setting changed after the disconnect, while the superseded connect still
// waits, connects nothing: the wish is to be disconnected.
TEST_P(ConnectAwayTest, ASettingAfterTheDisconnectConnectsNothing) {
  start_connect();
  auto disconnected =
      std::async(std::launch::async, [&] { return handle_request(*daemon, Request{Request::Disconnect{}}); });
  ASSERT_EQ(disconnected.wait_for(8s), std::future_status::ready);
  const std::size_t bring_ups = bring_up.calls.size();
  Response set = handle_request(*daemon, Request{Request::SetBlockAds{true}});
  latch.release();
  connecting.wait();
  ASSERT_TRUE(set.is<Response::Status>());
  EXPECT_EQ(set.get<Response::Status>()->status.tunnel, Tunnel(Tunnel::Disconnected{}));
  EXPECT_EQ(bring_up.calls.size(), bring_ups);
  auto guard = daemon->shared.lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE((*guard)->live_tunnel);
  EXPECT_EQ((*guard)->tunnel, Tunnel(Tunnel::Disconnected{}));
}

const auto WAITS = ::testing::Values(Case{"Exchange", Wait::Exchange, Initiator::Request},
                                     Case{"Handshake", Wait::Handshake, Initiator::Request},
                                     Case{"AccountCheck", Wait::AccountCheck, Initiator::Request},
                                     Case{"RelayList", Wait::RelayList, Initiator::Request},
                                     Case{"SupervisorsExchange", Wait::Exchange, Initiator::Supervisor});
INSTANTIATE_TEST_SUITE_P(Waits, ConnectAwayTest, WAITS, [](const auto &info) { return std::string(info.param.name); });

// The superseded connect's wait would run on for half a minute; the thread
// it holds (the supervisor's, a request's) is wanted back before that.
class SupersededWaitTest : public ConnectAwayTest {
protected:
  std::chrono::seconds client_timeout() const override { return 30s; }
};

TEST_P(SupersededWaitTest, EndsAtOnceWhenASettingTakesOver) {
  start_connect();
  Response set = handle_request(*daemon, Request{Request::SetLocalNetwork{true}});
  ASSERT_TRUE(set.is<Response::Status>());
  EXPECT_EQ(set.get<Response::Status>()->status.tunnel, (Tunnel{Tunnel::Connected{"se1", "Sweden", "Malmo"}}));
  latch.honour_cancel = true;
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready) << "the superseded connect waited on";
  EXPECT_EQ(latch.ended_by_cancel.load(), waits_at_latch());
  auto guard = daemon->shared.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->tunnel, (Tunnel{Tunnel::Connected{"se1", "Sweden", "Malmo"}}));
  EXPECT_TRUE((*guard)->live_tunnel);
  EXPECT_TRUE((*guard)->connects_away.empty());
  EXPECT_FALSE(CANCEL_REQUESTED.load());
}

INSTANTIATE_TEST_SUITE_P(Waits, SupersededWaitTest, WAITS,
                         [](const auto &info) { return std::string(info.param.name); });

// The start-up refresh waits for the control plane without the lock: a
// disconnect right after the start is answered while it waits, and the
// connect the start would have made is not made.
class StartUpRefreshTest : public ControlPlaneFixture {};

TEST_F(StartUpRefreshTest, ADisconnectIsTakenWhileTheRefreshWaits) {
  server.script("/api/v1/me", {FakeAnswer::never()});
  api::HttpSettings settings;
  settings.timeout = 4s;
  state.api = api::build_api_client(server.base_url(), settings, [] { return std::chrono::system_clock::now(); });
  state.store.should_connect = true;
  RecordingRunner runner;
  std::atomic<int> connects{0};
  Services s{runner, clock, {}, {}, {}, {}, {}, {}};
  s.connect = [&](DaemonState &, const std::optional<std::string> &) -> Result<void> {
    ++connects;
    return {};
  };
  s.probe = [](const std::string &) { return std::optional<LatencySample>{}; };
  s.engine_stats = [](const std::string &) -> Result<tunnel::EngineStats> { return tunnel::EngineStats{}; };
  s.engine_set = [](const std::string &, std::string_view) -> Result<void> { return {}; };
  Daemon daemon(std::move(state), std::move(s));
  auto first = std::async(std::launch::async, [&] { supervisor_first_act(daemon); });
  while (server.requests_to("/api/v1/me").empty())
    std::this_thread::sleep_for(5ms);
  Response answer = handle_request(daemon, Request{Request::Disconnect{}});
  EXPECT_NE(first.wait_for(0s), std::future_status::ready) << "the disconnect waited for the refresh";
  first.wait();
  ASSERT_TRUE(answer.is<Response::Status>());
  EXPECT_EQ(answer.get<Response::Status>()->status.tunnel, Tunnel(Tunnel::Disconnected{}));
  EXPECT_EQ(connects.load(), 0);
  auto guard = daemon.shared.lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE((*guard)->store.should_connect);
  EXPECT_TRUE((*guard)->refresh_failed);
}

} // namespace
