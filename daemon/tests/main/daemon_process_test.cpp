// The real tindrell-daemon as a newcomer would run it: a temporary state
// folder and socket, a fake control plane on 127.0.0.1 and the fake macOS
// programs first on PATH. It never gets as far as a tunnel.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_control_plane.hpp"
#include "fake_macos.hpp"
#include "tindrell/client.hpp"

extern char **environ;

namespace tindrell::daemon {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using tindrell::testing::FakeAnswer;

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class DaemonProcess : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tindrell-daemon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    state_dir = dir / "state";
    socket = dir / "control.sock";
    ::setenv("TINDRELL_STATE_DIR", state_dir.c_str(), 1);
    ::setenv("TINDRELL_SOCKET", socket.c_str(), 1);
    ::setenv("TINDRELL_API", server.base_url().c_str(), 1);
    fake.answer({"pfctl", "-E"}, "", "pf enabled\nToken : 555\n");
    server.script("/api/v1/auth", {FakeAnswer::json(200, R"({"access_token":"t"})")});
    server.script("/api/v1/me", {FakeAnswer::json(200, R"({"expires_at":"2040-01-01T00:00:00Z","active":true})")});
    server.script(
        "/api/v1/relays",
        {FakeAnswer::json(200, R"({"relays":[{"name":"se1","country_code":"SE","country_name":"Sweden","city":"Malmo",)"
                               R"("host":"127.0.0.2","port":51820,"public_key":"k","online":true}],)"
                               R"("dns":{"ipv4":"10.64.0.1","ipv6":"fc00::1"}})")});
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (const char *name : {"TINDRELL_STATE_DIR", "TINDRELL_SOCKET", "TINDRELL_API"})
      ::unsetenv(name);
    std::filesystem::remove_all(dir);
  }

  void start() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    char *argv[] = {const_cast<char *>(TINDRELL_DAEMON_BIN), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, TINDRELL_DAEMON_BIN, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it says so: the socket is bound before that line.
    for (int i = 0; i < 500; ++i) {
      if (read_file(dir / "stderr").find("tindrell-daemon listening on " + socket.string()) != std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "not listening: " << read_file(dir / "stderr");
  }

  int stop(int signal) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  Status ask(const Request &request) {
    auto response = send_request(request, std::chrono::seconds(30));
    EXPECT_TRUE(response.ok()) << (response ? "" : response.error());
    if (!response) return {};
    if (auto *error = response->get<Response::Error>()) ADD_FAILURE() << error->message;
    auto *status = response->get<Response::Status>();
    return status ? status->status : Status{};
  }

  std::filesystem::path dir, state_dir, socket;
  tindrell::fakes::FakeMacos fake;
  tindrell::testing::FakeControlPlane server;
  pid_t pid = -1;
};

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
  int exit = stop(SIGINT);
  ASSERT_TRUE(WIFEXITED(exit));
  EXPECT_EQ(WEXITSTATUS(exit), 0);
  std::string saved = read_file(state_dir / "state.json");
  EXPECT_THAT(saved, HasSubstr(R"("pf_token": "555")"));
  EXPECT_THAT(saved, HasSubstr(R"("protected": true)"));
  EXPECT_FALSE(std::filesystem::exists(socket));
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
