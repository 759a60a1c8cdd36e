/*
 * Talks to the daemon the way a client does, one JSON line over a socket pair, and checks the
 * answer together with the state, the saved file and the commands run. exchange() carries raw
 * bytes and answer_of() adds the rule of one line per answer. Tests prepare the state through the
 * shared lock in a scope of its own, because the request needs the same lock and would wait for a
 * guard still held. The outside world comes from the fixture: the peer's uid, the console owner,
 * the connect step and the command runner are set or read per test.
 */
#include "main/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fake_control_plane.hpp"
#include "main/backoff.hpp"
#include "main/lifecycle.hpp"
#include "main/request_line.hpp"
#include "main/state_file.hpp"
#include "platform/unix_socket.hpp"
#include "service_fixture.hpp"

namespace tindrell::daemon {
namespace {

using ::testing::HasSubstr;
using testing::ServiceFixture;
using ::testing::StartsWith;

const std::string ACCOUNT = "1234567890123456";

api::Relays two_countries() {
  api::Relays relays;
  relays.relays = {api::Relay{"se1", "SE", "Sweden", "Malmo", "185.65.135.1", 51820, "k", true},
                   api::Relay{"de1", "DE", "Germany", "Berlin", "185.65.135.2", 51820, "k", true}};
  return relays;
}

class ServerTest : public ServiceFixture {
protected:
  // Starts logged in with no tunnel; a test that needs other services builds a new daemon in place
  // of this one.
  ServerTest() {
    DaemonState state;
    state.store.account_number = ACCOUNT;
    daemon = std::make_unique<Daemon>(std::move(state), services());
  }

  // Sends `input` (then end of stream) over a socket pair and gives what the
  // server answered before it closed.
  std::string exchange(const std::string &input) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    platform::UniqueFd client(fds[0]);
    // The server thread owns its end of the pair, so the return of serve_client closes it, and
    // that is what ends the read loop below.
    std::thread server([this, fd = fds[1]] { serve_client(*daemon, platform::UniqueFd(fd)); });
    // Writes on a thread of its own: with a large input and a server that stops reading, a write
    // from the reading thread could block with nobody left to take the answer.
    std::thread writer([&] {
      (void)platform::write_all(client.get(), input);
      ::shutdown(client.get(), SHUT_WR);
    });
    std::string answer;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(client.get(), buffer, sizeof buffer);
      // 0 is the server's close; an error also ends the loop and leaves what came so far.
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    server.join();
    return answer;
  }

  Response answer_of(const std::string &input) {
    std::string line = exchange(input);
    EXPECT_FALSE(line.empty());
    // The first newline has to be the last byte: one line, complete, with nothing after it.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    auto decoded = decode_response(line.substr(0, line.size() - 1));
    EXPECT_TRUE(decoded.ok()) << line;
    // An answer that cannot be decoded has already failed the test; the default value just lets
    // the caller go on.
    return decoded ? *decoded : Response{};
  }

  std::unique_ptr<Daemon> daemon;
};

TEST_F(ServerTest, RefusesAnyoneButRootAndTheConsoleOwner) {
  struct Case {
    const char *name;
    Result<uid_t> uid;
    std::optional<uid_t> console;
    bool allowed;
  };
  // Root passes with or without a console owner, the console owner passes, and a failed look at
  // the credentials counts as a refusal. With nobody at the console uid 501 is an ordinary user.
  const Case cases[] = {
      {"root", uid_t{0}, uid_t{501}, true},
      {"console owner", uid_t{501}, uid_t{501}, true},
      {"another user", uid_t{502}, uid_t{501}, false},
      {"no console: root only", uid_t{501}, std::nullopt, false},
      {"no console, root", uid_t{0}, std::nullopt, true},
      {"credentials unavailable", fail("SO_PEERCRED: bad"), uid_t{501}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    peer = c.uid;
    console = c.console;
    // Even with nothing sent, a refused peer gets the refusal at once.
    std::string answer = exchange("");
    if (c.allowed)
      EXPECT_THAT(answer, StartsWith(R"({"result":"error","message":"bad request: )"));
    else
      EXPECT_EQ(answer, "{\"result\":\"error\",\"message\":\"not allowed\"}\n");
  }
  // Braces, keys and values come to 42 characters, and the newline makes 43.
  EXPECT_EQ(REFUSAL.size(), 43u);
}

TEST_F(ServerTest, APeerThatLostItsRightAfterConnectingIsRefused) {
  // Allowed when it connected; by the time its line is read the console has
  // passed to another user (a fast user switch).
  peer = uid_t{501};
  std::atomic<int> asked{0};
  // The first question is answered 501, each later one 502, so a check made only on connecting
  // would let the request through.
  daemon->services.peers.console_owner = [&]() -> std::optional<uid_t> { return ++asked == 1 ? 501 : 502; };
  EXPECT_EQ(exchange("{\"cmd\":\"set_kill_switch\",\"enabled\":false}\n"), REFUSAL);
  EXPECT_GE(asked.load(), 2);
  auto guard = daemon->shared.lock();
  // The request was valid and would have switched this off; still being on shows it did not run.
  EXPECT_TRUE((*guard)->store.kill_switch);
  EXPECT_TRUE(runner.lines().empty());
}

// A connection that never completes its line is closed, unanswered, once
// the time limit is over; whether it sends nothing or a byte now and then.
TEST_F(ServerTest, AHeldConnectionIsClosedWithinTheTimeLimit) {
  using namespace std::chrono;
  // The trickle is the harder case: a limit counted anew with each read would not expire while a
  // byte comes every 200 ms, so the limit has to cover the whole line.
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "a byte every 200 ms" : "nothing sent");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    platform::UniqueFd client(fds[0]);
    // Far beyond the limit, so that a server without one fails the test
    // instead of hanging it.
    timeval wait{REQUEST_TIME_LIMIT.count() + 20, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto start = steady_clock::now();
    std::thread server([this, fd = fds[1]] { serve_client(*daemon, platform::UniqueFd(fd)); });
    std::atomic<bool> closed{false};
    std::thread writer([&] {
      if (!trickle) return;
      // MSG_NOSIGNAL turns a send to a closed socket into an error instead of a SIGPIPE that would
      // end the test program. The failed send also ends this loop.
      while (!closed.load() && ::send(client.get(), " ", 1, MSG_NOSIGNAL) == 1)
        std::this_thread::sleep_for(milliseconds(200));
    });
    char byte;
    // Blocks until the server closes, which gives 0. A byte of an answer gives 1, and the receive
    // timeout gives -1, so both of these fail the check below.
    ssize_t n = ::read(client.get(), &byte, 1);
    auto took = steady_clock::now() - start;
    // Set before the joins, so that the trickling thread stops even if the server never closed.
    closed = true;
    EXPECT_EQ(n, 0) << "answered, or still open after " << duration_cast<seconds>(took).count() << " s";
    // 100 ms of slack for timer rounding; the upper bound is wider because a loaded machine may
    // wake the server late.
    EXPECT_GE(took, REQUEST_TIME_LIMIT - milliseconds(100));
    EXPECT_LT(took, REQUEST_TIME_LIMIT + seconds(10));
    ::shutdown(client.get(), SHUT_RDWR); // lets a server without a limit end
    writer.join();
    server.join();
  }
}

// A peer that asks and never reads is closed once the answer has waited
// its time limit, whatever the size of the answer.
TEST_F(ServerTest, APeerThatDoesNotTakeItsAnswerIsClosedWithinTheTimeLimit) {
  using namespace std::chrono;
  {
    // 20,000 names of 40 bytes are 800,000 bytes before any JSON around them. The guard's scope
    // ends before the request is sent.
    auto guard = daemon->shared.lock();
    // Far more than the socket's buffers hold.
    for (int i = 0; i < 20'000; ++i)
      (*guard)->countries.push_back(Country{"C" + std::to_string(i), std::string(40, 'n'), true, 10});
  }
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  platform::UniqueFd client(fds[0]);
  // The write side stays open and nothing is read afterwards, so the server's write is what has to
  // run out of time.
  ASSERT_TRUE(platform::write_all(client.get(), "{\"cmd\":\"status\"}\n").ok());
  std::atomic<bool> served{false};
  auto start = steady_clock::now();
  std::thread server([&, fd = fds[1]] {
    serve_client(*daemon, platform::UniqueFd(fd));
    served = true;
  });
  // Watches a flag instead of joining at once, since a join on a server that never gives up would
  // hang the test.
  while (!served.load() && steady_clock::now() - start < ANSWER_TIME_LIMIT + seconds(20))
    std::this_thread::sleep_for(milliseconds(50));
  auto took = steady_clock::now() - start;
  EXPECT_TRUE(served.load()) << "still writing after " << duration_cast<seconds>(took).count() << " s";
  EXPECT_GE(took, ANSWER_TIME_LIMIT - milliseconds(100));
  ::shutdown(client.get(), SHUT_RDWR); // lets a server without a limit end
  server.join();
}

TEST_F(ServerTest, RequestFraming) {
  struct Case {
    const char *name;
    std::string input;
    std::optional<std::string> error_prefix; // none: a status answer
  };
  // End of stream completes a line as a newline does, and blanks or a carriage return after the
  // object are accepted. A second object on the same line spoils the request, while one on the
  // next line is ignored. The logout requests are there to show, at the end, that no second
  // command ran.
  const Case cases[] = {
      {"end of stream without a newline", R"({"cmd":"status"})", std::nullopt},
      {"a second line is never read", "{\"cmd\":\"status\"}\n{\"cmd\":\"logout\"}\n", std::nullopt},
      {"whitespace before the newline", "{\"cmd\":\"status\"}  \r\n", std::nullopt},
      {"trailing data on the line", "{\"cmd\":\"status\"}{\"cmd\":\"logout\"}\n", "bad request: "},
      {"empty input", "", "bad request: "},
      {"70,000 bytes without a newline", R"({"cmd":"status","pad":")" + std::string(70'000, 'a'), "bad request: "},
      {"unknown command", "{\"cmd\":\"reboot\"}\n", "bad request: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Response response = answer_of(c.input);
    if (c.error_prefix) {
      // Stops here on another kind of answer, since the next line reads through the pointer.
      ASSERT_TRUE(response.is<Response::Error>());
      EXPECT_THAT(response.get<Response::Error>()->message, StartsWith(*c.error_prefix));
    } else {
      EXPECT_TRUE(response.is<Response::Status>());
    }
  }
  // Nothing after the first line ran: still logged in.
  auto guard = daemon->shared.lock();
  EXPECT_EQ((*guard)->store.account_number, ACCOUNT);
}

// Bad JSON gets an error line, but bytes that are not UTF-8 get just the close. The second input
// has its bad byte after a complete object, so the whole line is looked at and not only the JSON.
TEST_F(ServerTest, InvalidUtf8GetsNoAnswer) {
  EXPECT_EQ(exchange("{\"cmd\":\"login\",\"account_number\":\"\xff\xfe\"}\n"), "");
  EXPECT_EQ(exchange("{\"cmd\":\"status\"}\xc0\n"), "");
}

TEST_F(ServerTest, AnswersAPoisonedLockWithoutRunning) {
  try {
    auto guard = daemon->shared.lock();
    // The guard is destroyed while this exception unwinds, and that marks the lock as poisoned.
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error &) {
  }
  // Cleared first, so that the value found below can only come from this request.
  CANCEL_REQUESTED = false;
  Response response = answer_of("{\"cmd\":\"disconnect\"}\n");
  EXPECT_EQ(response, Response(Response::Error{"daemon state poisoned"}));
  EXPECT_TRUE(CANCEL_REQUESTED.load()); // set before the lock, and left set
  // The flag is global to the process and would otherwise reach the tests that follow.
  CANCEL_REQUESTED = false;
  EXPECT_TRUE(runner.lines().empty());
}

TEST_F(ServerTest, StatusRecord) {
  {
    auto guard = daemon->shared.lock();
    DaemonState &state = **guard;
    state.cached_account = Account{"3456", 30, true};
    state.countries = {Country{"SE", "Sweden", true, 12}};
    state.store.country = "SE";
    state.store.block_ads = true;
    // A held block is what makes `blocking` true below; the tunnel being connected does not clear
    // it.
    hold_block(state, "7");
    state.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
    state.live_tunnel.emplace(live_tunnel());
    state.live_tunnel->quantum = true;
  }
  Response response = answer_of("{\"cmd\":\"status\"}\n");
  ASSERT_TRUE(response.is<Response::Status>());
  const Status &status = response.get<Response::Status>()->status;
  EXPECT_EQ(status.tunnel, Tunnel(Tunnel::Connected{"se1", "Sweden", "Malmo"}));
  EXPECT_EQ(status.account, (Account{"3456", 30, true}));
  EXPECT_EQ(status.selected_country, "SE");
  EXPECT_TRUE(status.kill_switch);
  EXPECT_TRUE(status.block_ads);
  EXPECT_TRUE(status.blocking);
  EXPECT_EQ(status.version, "0.7.1");
  EXPECT_TRUE(status.quantum);
  // No engine in this tunnel: the counters are 0, the start time is there.
  EXPECT_EQ(status.stats, (Stats{1'799'999'000, 0, 0}));
}

// The state still says Connected, yet the status looks at the engine itself and reports the error,
// so a client is not told that a dead tunnel is up.
TEST_F(ServerTest, StatusOfATunnelWhoseEngineDied) {
  class DeadEngine final : public platform::Engine {
  public:
    const std::string &name() const override { return name_; }
    // The one answer that matters here: the engine object exists but its process or thread is
    // gone.
    bool running() const override { return false; }
    std::string name_ = "utun10";
  };
  {
    auto guard = daemon->shared.lock();
    DaemonState &state = **guard;
    state.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
    state.live_tunnel.emplace(live_tunnel());
    state.live_tunnel->engine = tunnel::Engine{std::make_unique<DeadEngine>(), "utun10", std::nullopt};
  }
  stats = fail("no answer from wireguard device");
  Status status = answer_of("{\"cmd\":\"status\"}\n").get<Response::Status>()->status;
  EXPECT_EQ(status.tunnel, Tunnel(Tunnel::Error{"The tunnel stopped unexpectedly. Reconnecting."}));
}

// A stored country is shown only if the list has it, compared with letter case. With an empty list
// there is nothing to check it against, so "FR" stays; with {"DE", "SE"} it shows as no choice.
TEST_F(ServerTest, SelectedCountry) {
  struct Case {
    const char *name;
    std::optional<std::string> stored;
    std::vector<std::string> codes;
    std::optional<std::string> selected;
  };
  const Case cases[] = {
      {"listed", "SE", {"DE", "SE"}, "SE"},
      {"not listed", "FR", {"DE", "SE"}, std::nullopt},
      {"empty list keeps the choice", "FR", {}, "FR"},
      {"letter case counts", "se", {"SE"}, std::nullopt},
      {"automatic", std::nullopt, {"SE"}, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DaemonState state;
    state.store.country = c.stored;
    for (const auto &code : c.codes)
      state.countries.push_back(Country{code, code, true, std::nullopt});
    EXPECT_EQ(selected_country(state), c.selected);
  }
}

// The number is checked before anything is given up: the old account, the wish to connect and the
// tunnel all survive. The inputs have 15 digits, 17 digits, none, and 16 letters in groups.
TEST_F(ServerTest, LoginNeedsExactlySixteenDigits) {
  {
    auto guard = daemon->shared.lock();
    (*guard)->store.should_connect = true;
    (*guard)->tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
  }
  for (const char *number : {"123456789012345", "12345678901234567", "", "abcd efgh ijkl mnop"}) {
    SCOPED_TRACE(number);
    auto response = answer_of(std::string(R"({"cmd":"login","account_number":")") + number + "\"}\n");
    EXPECT_EQ(response, Response(Response::Error{"An account number is 16 digits."}));
  }
  auto guard = daemon->shared.lock();
  EXPECT_EQ((*guard)->store.account_number, ACCOUNT);
  EXPECT_TRUE((*guard)->store.should_connect);
  EXPECT_TRUE((*guard)->tunnel.is<Tunnel::Connected>());
  EXPECT_TRUE(runner.lines().empty());
}

TEST_F(ServerTest, LoginWithGroupedDigitsAgainstTheControlPlane) {
  tindrell::testing::FakeControlPlane server;
  // Login needs a token, then the account, then the relays, and each path has its answer scripted
  // here.
  server.script("/api/v1/auth", {tindrell::testing::FakeAnswer::json(200, R"({"access_token":"t"})")});
  server.script("/api/v1/me",
                {tindrell::testing::FakeAnswer::json(200, R"({"expires_at":"2030-01-01T00:00:00Z","active":true})")});
  server.script("/api/v1/relays",
                {tindrell::testing::FakeAnswer::json(
                    200, R"({"relays":[{"name":"se1","country_code":"SE","country_name":"Sweden","city":"Malmo",)"
                         R"("host":"185.65.135.1","port":51820,"public_key":"k","online":true}],)"
                         R"("dns":{"ipv4":"10.64.0.1","ipv6":"fc00::1"}})")});
  {
    auto guard = daemon->shared.lock();
    api::HttpSettings settings;
    settings.timeout = std::chrono::seconds(10);
    (*guard)->api = api::build_api_client(server.base_url(), settings, [] { return std::chrono::system_clock::now(); });
  }
  // Blanks and hyphens are removed before the digits are counted, so this is saved as
  // 1111222233334444 and the hint is its last four digits.
  auto response = answer_of(R"({"cmd":"login","account_number":"1111 2222-3333 4444"})"
                            "\n");
  ASSERT_TRUE(response.is<Response::Status>());
  const Status &status = response.get<Response::Status>()->status;
  EXPECT_EQ(status.account->hint, "4444");
  ASSERT_EQ(status.countries.size(), 1u);
  EXPECT_THAT(saved_file(), HasSubstr(R"("account_number": "1111222233334444")"));
  // A login alone does not ask for a connection.
  EXPECT_THAT(saved_file(), HasSubstr(R"("should_connect": false)"));
}

// Unlike a malformed number, a well-formed one gives up the old account before the control plane
// is asked, so a failure ends logged out in memory and on disk.
TEST_F(ServerTest, FailedLoginIsSavedLoggedOut) {
  // The client was never built: every control-plane call fails.
  auto response = answer_of(R"({"cmd":"login","account_number":"9999888877776666"})"
                            "\n");
  ASSERT_TRUE(response.is<Response::Error>());
  auto guard = daemon->shared.lock();
  EXPECT_FALSE((*guard)->store.account_number);
  EXPECT_FALSE((*guard)->cached_account);
  EXPECT_THAT(saved_file(), HasSubstr(R"("account_number": null)"));
}

TEST_F(ServerTest, LogoutForgetsTheAccountAndTheRelays) {
  {
    auto guard = daemon->shared.lock();
    DaemonState &state = **guard;
    state.store.relays = two_countries();
    state.relay_list = two_countries();
    state.countries = {Country{"SE", "Sweden", true, 12}};
    state.latency = {{"185.65.135.1", 12}};
    state.store.should_connect = true;
    // The tunnel comes with the firewall token "31", which has to be released again; "pfctl -X 31"
    // below is that release.
    guarded_tunnel(state, "31");
  }
  auto response = answer_of("{\"cmd\":\"logout\"}\n");
  ASSERT_TRUE(response.is<Response::Status>());
  EXPECT_TRUE(response.get<Response::Status>()->status.tunnel.is<Tunnel::Disconnected>());
  auto guard = daemon->shared.lock();
  DaemonState &state = **guard;
  EXPECT_FALSE(state.store.account_number);
  EXPECT_FALSE(state.relay_list);
  EXPECT_FALSE(state.store.relays);
  EXPECT_TRUE(state.latency.empty());
  EXPECT_TRUE(state.countries.empty());
  EXPECT_FALSE(state.live_tunnel);
  // Logout may raise the flag to end a running connect; left set, it would cancel the next one.
  EXPECT_FALSE(CANCEL_REQUESTED.load());
  EXPECT_THAT(runner.lines(), ::testing::Contains("pfctl -X 31"));
  EXPECT_THAT(saved_file(), HasSubstr(R"("relays": null)"));
}

// The connect holds the state lock while it waits, so the disconnect has to set CANCEL_REQUESTED
// before it asks for that lock. In the other order both would wait for each other and this test
// would hang.
TEST_F(ServerTest, DisconnectCancelsAConnectWaitingForItsHandshake) {
  std::atomic<bool> waiting{false};
  connect = [&](DaemonState &, const std::optional<std::string> &) -> Result<void> {
    waiting = true;
    while (!CANCEL_REQUESTED.load())
      std::this_thread::yield();
    return fail("The server did not answer. Your network may block VPN traffic.");
  };
  Response connect_answer;
  std::thread connecting([&] { connect_answer = answer_of("{\"cmd\":\"connect\",\"country\":\"SE\"}\n"); });
  // The disconnect is sent once the connect is inside its wait; earlier, it could run first and
  // cancel nothing.
  while (!waiting)
    std::this_thread::yield();
  Response disconnect_answer = answer_of("{\"cmd\":\"disconnect\"}\n");
  connecting.join();

  // The connect step returned an error, but the client had it cancelled: the answer is a plain
  // status, not that error.
  ASSERT_TRUE(connect_answer.is<Response::Status>());
  EXPECT_TRUE(connect_answer.get<Response::Status>()->status.tunnel.is<Tunnel::Disconnected>());
  ASSERT_TRUE(disconnect_answer.is<Response::Status>());
  // The flag is cleared once the disconnect is done, so the next connect starts uncancelled.
  EXPECT_FALSE(CANCEL_REQUESTED.load());
  EXPECT_EQ(connects, (std::vector<std::optional<std::string>>{"SE"}));
}

TEST_F(ServerTest, ConnectFailureBecomesTheTunnelError) {
  {
    auto guard = daemon->shared.lock();
    hold_block(**guard, "9");
    (*guard)->store.should_connect = true;
  }
  auto response = answer_of("{\"cmd\":\"connect\",\"country\":null}\n");
  EXPECT_EQ(response, Response(Response::Error{"no relay"}));
  auto status = answer_of("{\"cmd\":\"status\"}\n");
  // The error is also kept in the state, so a later status still tells why there is no tunnel.
  EXPECT_EQ(status.get<Response::Status>()->status.tunnel, Tunnel(Tunnel::Error{"no relay"}));
  // The held block stays with the wish to connect.
  EXPECT_TRUE(status.get<Response::Status>()->status.blocking);
}

TEST_F(ServerTest, KillSwitchOffWithTheStartupBlockHeld) {
  {
    auto guard = daemon->shared.lock();
    hold_block(**guard, "77");
    (*guard)->store.protected_ = true;
    (*guard)->store.should_connect = true;
  }
  auto response = answer_of("{\"cmd\":\"set_kill_switch\",\"enabled\":false}\n");
  ASSERT_TRUE(response.is<Response::Status>());
  EXPECT_FALSE(response.get<Response::Status>()->status.blocking);
  EXPECT_FALSE(response.get<Response::Status>()->status.kill_switch);
  // The exact list, in order: the rules are flushed first, then the hold on the packet filter is
  // released with its token.
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{"pfctl -a com.apple/tindrell -F all", "pfctl -X 77"}));
  EXPECT_THAT(saved_file(), HasSubstr(R"("protected": false)"));
  EXPECT_THAT(saved_file(), HasSubstr(R"("kill_switch": false)"));
  // A connection is wanted, but no tunnel is up, so there is nothing to rebuild with the new
  // setting.
  EXPECT_TRUE(connects.empty());

  // Back on while disconnected: saved, nothing loaded.
  {
    auto guard = daemon->shared.lock();
    (*guard)->store.should_connect = false;
  }
  runner.clear();
  response = answer_of("{\"cmd\":\"set_kill_switch\",\"enabled\":true}\n");
  EXPECT_FALSE(response.get<Response::Status>()->status.blocking);
  EXPECT_TRUE(runner.lines().empty());
}

// The rebuild turns the old tunnel's rules into a held block and then fails. With the kill switch
// now off that block has to go as well, or traffic would stay blocked with no tunnel and no switch
// to explain it.
TEST_F(ServerTest, KillSwitchOffWhileConnectedAndTheRebuildFails) {
  {
    auto guard = daemon->shared.lock();
    guarded_tunnel(**guard, "200");
    (*guard)->store.protected_ = true;
    (*guard)->store.should_connect = true;
    (*guard)->tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
  }
  // As the real connect does: the old tunnel's rules become the held block,
  // then the relay list is refused.
  connect = [this](DaemonState &s, const std::optional<std::string> &) -> Result<void> {
    owners(s, runner).drop_tunnel();
    return fail("server returned 403");
  };
  auto response = answer_of("{\"cmd\":\"set_kill_switch\",\"enabled\":false}\n");
  // The setting itself took effect, as the next status shows, but the answer carries the error of
  // the rebuild.
  EXPECT_EQ(response, Response(Response::Error{"server returned 403"}));
  Status status = answer_of("{\"cmd\":\"status\"}\n").get<Response::Status>()->status;
  EXPECT_FALSE(status.kill_switch);
  EXPECT_FALSE(status.blocking);
  auto lines = runner.lines();
  EXPECT_THAT(lines, ::testing::Contains("pfctl -a com.apple/tindrell -F all"));
  EXPECT_THAT(lines, ::testing::Contains("pfctl -X 200"));
  EXPECT_THAT(saved_file(), HasSubstr(R"("protected": false)"));
}

TEST_F(ServerTest, SettingsRebuildALiveTunnel) {
  {
    auto guard = daemon->shared.lock();
    (*guard)->live_tunnel.emplace(live_tunnel());
    (*guard)->store.country = "DE";
  }
  connect = [](DaemonState &, const std::optional<std::string> &) -> Result<void> { return fail("relay gone"); };
  auto response = answer_of("{\"cmd\":\"set_local_network\",\"enabled\":true}\n");
  // The failed rebuild is what the client hears, though the setting is already saved.
  EXPECT_EQ(response, Response(Response::Error{"relay gone"}));
  // The stored country is kept: the rebuild passes none.
  EXPECT_EQ(connects, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_THAT(saved_file(), HasSubstr(R"("local_network": true)"));

  // Without a tunnel the setting is only saved.
  {
    auto guard = daemon->shared.lock();
    (*guard)->live_tunnel.reset();
  }
  connects.clear();
  response = answer_of("{\"cmd\":\"set_block_ads\",\"enabled\":true}\n");
  EXPECT_TRUE(response.is<Response::Status>());
  EXPECT_TRUE(connects.empty());
  EXPECT_THAT(saved_file(), HasSubstr(R"("block_ads": true)"));
}

TEST_F(ServerTest, KillSwitchOnWhileAConnectionIsWantedButDownBlocksAtOnce) {
  {
    auto guard = daemon->shared.lock();
    DaemonState &s = **guard;
    s.store.kill_switch = false;
    s.store.should_connect = true;
    s.store.relays = two_countries();
    s.tunnel = Tunnel::Error{"The server did not answer."};
    s.failures = 2;
    // Two failures and a wait of ten minutes: the request has to clear this, since traffic is now
    // blocked until a tunnel stands.
    s.next_attempt_at = clock.mono + std::chrono::minutes(10);
  }
  auto response = answer_of("{\"cmd\":\"set_kill_switch\",\"enabled\":true}\n");
  ASSERT_TRUE(response.is<Response::Status>());
  Status status = response.get<Response::Status>()->status;
  EXPECT_TRUE(status.blocking);
  // Replaces the earlier error text, so the client learns that traffic is blocked and not merely
  // that a server was silent.
  EXPECT_EQ(status.tunnel, Tunnel(Tunnel::Error{"Reconnecting. Traffic is blocked until then."}));
  auto lines = runner.lines();
  // "-f -" makes pfctl read the rules from its standard input. The token it gives, 555 here, is
  // saved so that the hold can be released after a restart too.
  EXPECT_THAT(lines, ::testing::Contains("pfctl -a com.apple/tindrell -f -"));
  EXPECT_THAT(saved_file(), HasSubstr(R"("protected": true)"));
  EXPECT_THAT(saved_file(), HasSubstr(R"("pf_token": "555")"));

  // The next attempt comes at once, and its failure keeps the block, as
  // after a restart.
  runner.clear();
  {
    auto guard = daemon->shared.lock();
    EXPECT_EQ((*guard)->next_attempt_at, std::nullopt);
    // Called with the guard held: it works on the state it is given and does not take the lock
    // itself.
    reconnect(daemon->services, **guard);
    EXPECT_EQ((*guard)->kill_switch.held(), "555");
    EXPECT_TRUE((*guard)->kill_switch.blocking());
    // The earlier count of 2 is gone, and this failed attempt has not added to it.
    EXPECT_EQ((*guard)->failures, 0u);
  }
  // A flush here would open the network between two attempts.
  EXPECT_THAT(runner.lines(), ::testing::Not(::testing::Contains("pfctl -a com.apple/tindrell -F all")));
  EXPECT_THAT(saved_file(), HasSubstr(R"("protected": true)"));
}

// A change the state file did not take is not answered as done: the
// requester learns it holds only until a restart. The record in memory
// keeps it, and the log keeps its "store: " line.
TEST_F(ServerTest, AChangeThatWasNotSavedIsNotAnsweredAsDone) {
  // The state folder's name is taken by a plain file: no save can succeed.
  const std::string blocked = dir + "/blocked";
  std::ofstream(blocked) << "not a folder";
  connect = [](DaemonState &s, const std::optional<std::string> &) -> Result<void> {
    s.store.should_connect = true;
    // The result is dropped, so the failed save has to reach the answer by another way than this
    // function's return value.
    save_store(s);
    s.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
    return {};
  };
  struct Case {
    const char *request;
    // Whether the request alters the record. A status alters nothing, so it is answered as usual
    // even while saving is impossible.
    bool changes;
  } cases[] = {
      {R"({"cmd":"set_local_network","enabled":true})", true},
      {R"({"cmd":"set_block_ads","enabled":true})", true},
      {R"({"cmd":"set_kill_switch","enabled":false})", true},
      {R"({"cmd":"connect","country":"SE"})", true},
      {R"({"cmd":"disconnect"})", true},
      {R"({"cmd":"status"})", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    ::setenv("TINDRELL_STATE_DIR", blocked.c_str(), 1);
    auto response = answer_of(std::string(c.request) + "\n");
    if (c.changes) {
      const auto *error = response.get<Response::Error>();
      ASSERT_NE(error, nullptr);
      // Error 20 is what the system reports when a plain file stands where a folder is needed.
      EXPECT_EQ(error->message, "The change is in effect but was not saved: Not a directory (os error 20). "
                                "It is lost when the network service restarts.");
    } else {
      EXPECT_TRUE(response.is<Response::Status>());
    }
    // With the folder back, the same request is saved and answered as done.
    ::setenv("TINDRELL_STATE_DIR", dir.c_str(), 1);
    // The value is already in force in memory by now, so this also shows that a repeated request
    // still writes the file instead of being skipped as no change.
    EXPECT_TRUE(answer_of(std::string(c.request) + "\n").is<Response::Status>());
  }
  auto guard = daemon->shared.lock();
  // These were first set while saving was failing, and they have stayed in force since.
  EXPECT_TRUE((*guard)->store.local_network);
  EXPECT_TRUE((*guard)->store.block_ads);
}

// A connect or a rebuild holds the lock for as long as its bring-up takes:
// a status meanwhile is answered from what the holder last published.
TEST_F(ServerTest, AStatusDoesNotWaitForTheLock) {
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are read and written under `mutex`: `holding` tells the test that the lock is
  // taken, `release` tells the holder to let go.
  bool holding = false;
  bool release = false;
  std::thread holder([&] {
    auto guard = daemon->shared.lock();
    (*guard)->tunnel = Tunnel::Connecting{};
    // Published before the holder starts to wait; without this there would be nothing newer than
    // the old status to answer from.
    publish_status(**guard);
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    // Gives up `mutex` while waiting, but the guard on the daemon's state stays held all along, as
    // in a slow connect.
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  // Runs on its own thread, so that a status stuck on the lock shows up as a timeout below and not
  // as a hang.
  auto status = std::async(std::launch::async, [&] { return handle_request(*daemon, Request{Request::Status{}}); });
  bool answered = status.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    // The holder is let go before the ASSERT: leaving the test with its thread unjoined would end
    // the program, and a stuck status needs the lock to finish.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  holder.join();
  ASSERT_TRUE(answered) << "the status waited for the lock";
  Response response = status.get();
  ASSERT_TRUE(response.is<Response::Status>());
  // Connecting is what the holder published, so the answer is the current state and not one from
  // before the lock was taken.
  EXPECT_EQ(response.get<Response::Status>()->status.tunnel, Tunnel(Tunnel::Connecting{}));
}

// The counters come from a reading taken outside the lock, and only from one
// of the tunnel that stands: an engine that does not answer holds no status.
TEST_F(ServerTest, StatusCountersComeFromAReadingOfTheTunnelThatStands) {
  std::atomic<bool> engine_answers{false};
  std::atomic<int> asked{0};
  daemon = nullptr;
  auto s = services();
  // Stands for an engine that is slow to answer: a reading hangs here until the test sets
  // `engine_answers`.
  s.engine_stats = [&](const std::string &name) -> Result<tunnel::EngineStats> {
    EXPECT_EQ(name, "utun10");
    ++asked;
    while (!engine_answers.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return tunnel::EngineStats{5, 7, std::nullopt};
  };
  DaemonState initial;
  daemon = std::make_unique<Daemon>(std::move(initial), std::move(s));
  {
    auto guard = daemon->shared.lock();
    (*guard)->tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
    (*guard)->live_tunnel.emplace(live_tunnel());
    (*guard)->live_tunnel->engine = tunnel::Engine{nullptr, "utun10", std::nullopt};
  }
  // Returns while the reading still hangs, which is the point: the status starts a reading but
  // does not wait for it.
  Status first = answer_of("{\"cmd\":\"status\"}\n").get<Response::Status>()->status;
  EXPECT_EQ(first.stats, (Stats{1'799'999'000, 0, 0})) << "no reading yet";
  engine_answers = true;
  // Waits until the reading has ended and its numbers are in place; without this the next status
  // could still show zeros.
  daemon->counter_reads.wait();
  EXPECT_EQ(asked.load(), 1);
  Status second = answer_of("{\"cmd\":\"status\"}\n").get<Response::Status>()->status;
  // 5 and 7 come from the reading that the first status started.
  EXPECT_EQ(second.stats, (Stats{1'799'999'000, 5, 7}));

  // A reading of a tunnel since replaced counts for nothing.
  {
    // A reading belongs to the tunnel with the same `up_since`, so one second more makes this a
    // different tunnel and 5 and 7 no longer count. The start time in the status does not follow
    // `up_since` and stays as it was.
    auto guard = daemon->shared.lock();
    (*guard)->live_tunnel->up_since += std::chrono::seconds(1);
  }
  Status third = answer_of("{\"cmd\":\"status\"}\n").get<Response::Status>()->status;
  EXPECT_EQ(third.stats, (Stats{1'799'999'000, 0, 0}));
}

} // namespace
} // namespace tindrell::daemon
