// The real tindrell-daemon as a newcomer would run it: a temporary state
// folder and socket, a fake control plane on 127.0.0.1 and the fake macOS
// programs first on PATH. It never gets as far as a tunnel.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon_child.hpp"
#include "main/request_line.hpp"
#include "platform/unique_fd.hpp"
#include "tindrell/unix_socket.hpp"

namespace tindrell::daemon {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

TEST_F(DaemonProcess, StatusLoginSettingsLogoutAndStop) {
  start();
  Status status = ask(Request::Status{});
  EXPECT_EQ(status.version, "0.7.1");
  EXPECT_TRUE(status.tunnel.is<Tunnel::Disconnected>());
  EXPECT_FALSE(status.account);
  EXPECT_TRUE(status.kill_switch);

  status = ask(Request::Login{"1234 5678 9012 3456"});
  ASSERT_TRUE(status.account);
  EXPECT_EQ(status.account->hint, "3456");
  ASSERT_EQ(status.countries.size(), 1u);
  EXPECT_EQ(status.countries[0].code, "SE");

  status = ask(Request::SetLocalNetwork{true});
  EXPECT_TRUE(status.local_network);
  std::string saved = read_file(state_dir / "state.json");
  EXPECT_THAT(saved, HasSubstr(R"("account_number": "1234567890123456")"));
  EXPECT_THAT(saved, HasSubstr(R"("local_network": true)"));
  struct stat st {};
  ASSERT_EQ(::stat(state_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((state_dir / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  status = ask(Request::Logout{});
  EXPECT_FALSE(status.account);
  EXPECT_TRUE(status.countries.empty());
  EXPECT_THAT(read_file(state_dir / "state.json"), HasSubstr(R"("account_number": null)"));

  int exit = stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit));
  EXPECT_EQ(WEXITSTATUS(exit), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  std::string err = read_file(dir / "stderr");
  EXPECT_THAT(err, ::testing::StartsWith("tindrell-daemon 0.7.1, control plane " + server.base_url() + "\n"));
  // The fake tools were all the daemon ran.
  EXPECT_THAT(fake.calls(), Contains(std::vector<std::string>{"pfctl", "-a", "com.apple/tindrell", "-F", "all"}));
}

TEST_F(DaemonProcess, RestartWithTheKillSwitchHoldingLoadsTheBlockAgain) {
  std::filesystem::create_directories(state_dir);
  std::ofstream(state_dir / "state.json")
      << R"({"kill_switch": true, "should_connect": true, "protected": true, "pf_token": "100",)"
      << R"( "relays": {"relays": [{"name": "se1", "country_code": "SE", "country_name": "Sweden", "city": "Malmo",)"
      << R"( "host": "127.0.0.2", "port": 51820, "public_key": "k", "online": true}],)"
      << R"( "dns": {"ipv4": "10.64.0.1", "ipv6": "fc00::1"}, "dns_blocking": null}})";
  start();
  Status status = ask(Request::Status{});
  EXPECT_TRUE(status.blocking);
  auto calls = fake.calls();
  auto load =
      std::find(calls.begin(), calls.end(), std::vector<std::string>{"pfctl", "-a", "com.apple/tindrell", "-f", "-"});
  auto release = std::find(calls.begin(), calls.end(), std::vector<std::string>{"pfctl", "-X", "100"});
  ASSERT_NE(load, calls.end());
  ASSERT_NE(release, calls.end());
  EXPECT_LT(load, release);
  EXPECT_THAT(fake.input_of(static_cast<std::size_t>(load - calls.begin())), HasSubstr("127.0.0.2"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       std::vector<std::string>{"pfctl", "-a", "com.apple/tindrell", "-F", "all"}),
            0);

  // A stop keeps the rules and stores their token for the next start.
  std::string saved = stop_cleanly(SIGINT);
  EXPECT_THAT(saved, HasSubstr(R"("pf_token": "555")"));
  EXPECT_THAT(saved, HasSubstr(R"("protected": true)"));
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// A connection that sends nothing.
platform::UniqueFd hold_connection(const std::filesystem::path &path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// A relay list of `count` countries whose status answer is far larger than
// a socket's buffers.
std::string many_countries(int count) {
  std::string relays;
  for (int i = 0; i < count; ++i) {
    if (i) relays += ",";
    std::string code = "C" + std::to_string(i);
    relays += R"({"name":")" + code + R"(-1","country_code":")" + code + R"(","country_name":")" +
              std::string(100, 'n') + code + R"(","city":"c","host":"127.0.0.2","port":51820,"public_key":"k",)" +
              R"("online":true})";
  }
  return R"({"relays":[)" + relays + R"(],"dns":{"ipv4":"10.64.0.1","ipv6":"fc00::1"}})";
}

// Whether the service closes `fd` before the deadline; whatever it sent
// before is read and dropped.
bool closed_by_service(int fd, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  char chunk[65536];
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) != 1) return false;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return n == 0 || errno == ECONNRESET;
  }
}

// launchd starts services with 256 descriptors. Connections that send
// nothing, or ask and never read a large answer, fill them and the rest
// wait in the listen queue; a root request behind them is still answered,
// and every held connection is closed by the service.
TEST_F(DaemonProcess, HeldConnectionsDoNotStarveARootRequest) {
  using namespace std::chrono;
  constexpr int HELD = 300;
  struct Case {
    const char *name;
    bool asks;
  } cases[] = {{"send nothing", false}, {"ask for a large status and never read", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "stderr"); // the last run's "listening" line
    if (c.asks) server.script("/api/v1/relays", {FakeAnswer::json(200, many_countries(3000))});
    {
      // At the descriptor limit the undefined-behaviour sanitizer cannot make
      // the pipe it probes memory with, and takes sound objects for ones with
      // an invalid vptr; that check is off for this run of the service.
      std::ofstream(dir / "ubsan.supp") << "vptr:*\n";
      const char *given = std::getenv("UBSAN_OPTIONS");
      std::string saved = given ? given : "";
      std::string options = saved.empty() ? "" : saved + ":";
      ::setenv("UBSAN_OPTIONS", (options + "suppressions=" + (dir / "ubsan.supp").string()).c_str(), 1);
      start();
      if (given)
        ::setenv("UBSAN_OPTIONS", saved.c_str(), 1);
      else
        ::unsetenv("UBSAN_OPTIONS");
    }
    if (c.asks) {
      ASSERT_EQ(ask(Request::Login{"1234567890123456"}).countries.size(), 3000u);
    }
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = 256;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

    const std::string request = encode_request(Request::Status{}) + "\n";
    std::vector<platform::UniqueFd> held;
    for (int i = 0; i < HELD; ++i) {
      held.push_back(hold_connection(socket));
      ASSERT_TRUE(held.back()) << "connection " << i << ": " << std::strerror(errno);
      if (c.asks) {
        ASSERT_TRUE(write_all(held.back().get(), request).ok());
      }
    }
    auto asked = steady_clock::now();
    auto response = send_request(socket, Request::Status{}, seconds(30));
    auto took = steady_clock::now() - asked;
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_NE(response->get<Response::Status>(), nullptr);
    EXPECT_LT(took, REQUEST_TIME_LIMIT + seconds(10))
        << "answered after " << duration_cast<milliseconds>(took).count() << " ms";

    auto deadline = steady_clock::now() + 3 * REQUEST_TIME_LIMIT + seconds(20);
    int closed = 0;
    for (auto &fd : held)
      closed += closed_by_service(fd.get(), deadline);
    EXPECT_EQ(closed, HELD);
    std::printf("held connections (%s): a root status answered after %lld ms with %d held; all closed\n", c.name,
                static_cast<long long>(duration_cast<milliseconds>(took).count()), HELD);
    // And the service still runs and answers.
    ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the service ended: " << read_file(dir / "stderr");
    EXPECT_EQ(ask(Request::Status{}).version, "0.7.1");
    stop(SIGKILL);
  }
}

TEST_F(DaemonProcess, RestartWhosePfEnableGivesNoTokenKeepsTheStoredOne) {
  // The block loads, but "pfctl -E" names no new reference: the stored one
  // is all that keeps the packet filter on, so it must be neither released
  // nor forgotten.
  fake.answer({"pfctl", "-E"}, "", "pf already enabled\n");
  std::filesystem::create_directories(state_dir);
  std::ofstream(state_dir / "state.json")
      << R"({"kill_switch": true, "should_connect": true, "protected": true, "pf_token": "100",)"
      << R"( "relays": null})";
  start();
  Status status = ask(Request::Status{});
  EXPECT_TRUE(status.blocking);
  auto calls = fake.calls();
  EXPECT_THAT(calls, Contains(std::vector<std::string>{"pfctl", "-a", "com.apple/tindrell", "-f", "-"}));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::vector<std::string>{"pfctl", "-X", "100"}), 0);

  std::string saved = stop_cleanly(SIGTERM);
  EXPECT_THAT(saved, HasSubstr(R"("pf_token": "100")"));
  EXPECT_THAT(saved, HasSubstr(R"("protected": true)"));
}

TEST_F(DaemonProcess, KilledServicesLeaveNoReferenceThatCannotBeReleased) {
  constexpr int KILLS = 3;
  std::vector<std::string> taken{"100"};
  for (int n = 1; n <= KILLS + 1; ++n) {
    taken.push_back(std::to_string(500 + n));
    fake.answer({"pfctl", "-E"}, "", "pf enabled\nToken : " + taken.back() + "\n", 0, n);
  }
  hold_the_block();
  for (int k = 0; k < KILLS; ++k) {
    start();
    stop(SIGKILL);
  }
  start();
  EXPECT_FALSE(ask(Request::Disconnect{}).blocking);

  std::vector<std::string> released;
  for (const auto &call : fake.calls())
    if (call.size() == 3 && call[0] == "pfctl" && call[1] == "-X") released.push_back(call[2]);
  EXPECT_THAT(released, ::testing::UnorderedElementsAreArray(taken));
}

// The references that "pfctl -X" was given, in order.
std::vector<std::string> released_tokens(const tindrell::fakes::FakeMacos &fake) {
  std::vector<std::string> released;
  for (const auto &call : fake.calls())
    if (call.size() == 3 && call[0] == "pfctl" && call[1] == "-X") released.push_back(call[2]);
  return released;
}

// pf names a reference only to whoever took it: a service killed the moment
// it got one cannot have recorded its token. It recorded that it was taking
// one, and the next start says so; every reference that was on record is
// still given back, once.
TEST_F(DaemonProcess, KilledRightAfterTheEnableLeftItsIntentOnRecord) {
  fake.answer({"pfctl", "-E"}, "", "pf enabled\nToken : 501\n", 0, 1);
  fake.kill_caller({"pfctl", "-E"}, 1);
  fake.answer({"pfctl", "-E"}, "", "pf enabled\nToken : 502\n", 0, 2);
  hold_the_block();
  spawn();
  const int end = wait_for_end();
  ASSERT_TRUE(WIFSIGNALED(end) && WTERMSIG(end) == SIGKILL) << "wait status " << end;
  const std::string left = read_file(state_dir / "state.json");
  EXPECT_THAT(left, HasSubstr(R"("pf_enabling": true)"));
  EXPECT_THAT(left, HasSubstr(R"("pf_token": "100")"));

  start();
  EXPECT_THAT(read_file(dir / "stderr"),
              HasSubstr("kill switch: the last run stopped while enabling the packet filter; a reference it took, if "
                        "any, cannot be released\n"));
  EXPECT_FALSE(ask(Request::Disconnect{}).blocking);
  EXPECT_THAT(released_tokens(fake), ::testing::UnorderedElementsAre("100", "502"));
  EXPECT_THAT(stop_cleanly(SIGTERM), HasSubstr(R"("pf_enabling": false)"));
}

// A reference leaves the record on disk before it is given back: a service
// killed in between leaks it, and the next start never gives it back a
// second time (pf may by then have handed that value to another program).
TEST_F(DaemonProcess, KilledWhileGivingBackAReferenceNeverGivesItBackTwice) {
  fake.kill_caller({"pfctl", "-X", "70"}, 1);
  std::filesystem::create_directories(state_dir);
  std::ofstream(state_dir / "state.json")
      << R"({"kill_switch": true, "should_connect": false, "protected": false, "pf_token": "100",)"
      << R"( "pf_tokens": ["70", "100"]})";
  spawn();
  const int end = wait_for_end();
  ASSERT_TRUE(WIFSIGNALED(end) && WTERMSIG(end) == SIGKILL) << "wait status " << end;
  start();
  EXPECT_EQ(released_tokens(fake), (std::vector<std::string>{"70", "100"}));
  EXPECT_THAT(stop_cleanly(SIGTERM), HasSubstr(R"("pf_token": null)"));
}

TEST_F(DaemonProcess, RestartUnderTheBlockListensWithoutWaitingForTheControlPlane) {
  // Behind the block the control plane cannot answer; here it never does.
  for (const char *path : {"/api/v1/auth", "/api/v1/me", "/api/v1/relays", "/api/v1/devices"})
    server.script(path, {FakeAnswer::never()});
  hold_the_block(R"( "account_number": "1234567890123456",)");
  start();
  EXPECT_THAT(read_file(dir / "stderr"), ::testing::Not(HasSubstr("refresh: ")));
}

TEST_F(DaemonProcess, CannotListenInAMissingFolder) {
  std::string path = (dir / "missing" / "control.sock").string();
  ::setenv("TINDRELL_SOCKET", path.c_str(), 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  char *argv[] = {const_cast<char *>(TINDRELL_DAEMON_BIN), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, TINDRELL_DAEMON_BIN, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(read_file(dir / "stderr"), HasSubstr("cannot listen on " + path + ": No such file or directory"));
}

} // namespace
} // namespace tindrell::daemon
