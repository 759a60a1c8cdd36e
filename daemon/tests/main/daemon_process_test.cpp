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

#include "daemon_child.hpp"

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
  int exit = stop(SIGINT);
  ASSERT_TRUE(WIFEXITED(exit));
  EXPECT_EQ(WEXITSTATUS(exit), 0);
  std::string saved = read_file(state_dir / "state.json");
  EXPECT_THAT(saved, HasSubstr(R"("pf_token": "555")"));
  EXPECT_THAT(saved, HasSubstr(R"("protected": true)"));
  EXPECT_FALSE(std::filesystem::exists(socket));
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

  int exit = stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit));
  EXPECT_EQ(WEXITSTATUS(exit), 0);
  std::string saved = read_file(state_dir / "state.json");
  EXPECT_THAT(saved, HasSubstr(R"("pf_token": "100")"));
  EXPECT_THAT(saved, HasSubstr(R"("protected": true)"));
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
