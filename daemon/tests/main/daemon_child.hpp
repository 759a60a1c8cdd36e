// The real tindrell-daemon as a child of the test: a temporary state folder
// and socket, a fake control plane on 127.0.0.1 that accepts a login, and
// the fake macOS programs first on PATH. Shared by the tests that run the
// program itself.
#pragma once

#include <fcntl.h>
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

using tindrell::testing::FakeAnswer;

inline std::string read_file(const std::filesystem::path &path) {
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

  // Starts the service without waiting for it.
  void spawn() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    char *argv[] = {const_cast<char *>(TINDRELL_DAEMON_BIN), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, TINDRELL_DAEMON_BIN, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The service's end, when it ends by itself: its wait status.
  int wait_for_end() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  void start() {
    const int before = listening_lines();
    ASSERT_NO_FATAL_FAILURE(spawn());
    // Ready once it says so (again, after a restart): the socket is bound
    // before that line.
    for (int i = 0; i < 500; ++i) {
      if (listening_lines() > before) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "not listening: " << read_file(dir / "stderr");
  }

  int listening_lines() const {
    const std::string err = read_file(dir / "stderr");
    const std::string line = "tindrell-daemon listening on " + socket.string();
    int n = 0;
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1))
      ++n;
    return n;
  }

  // A record that holds the kill switch's block across a restart, with one
  // stored relay on loopback and `extra` keys (each followed by a comma).
  void hold_the_block(const std::string &extra = "") {
    std::filesystem::create_directories(state_dir);
    std::ofstream(state_dir / "state.json")
        << R"({"kill_switch": true, "should_connect": true, "protected": true, "pf_token": "100",)" << extra
        << R"( "relays": {"relays": [{"name": "se1", "country_code": "SE", "country_name": "Sweden",)"
        << R"( "city": "Malmo", "host": "127.0.0.2", "port": 51820, "public_key": "k", "online": true}],)"
        << R"( "dns": {"ipv4": "10.64.0.1", "ipv6": "fc00::1"}, "dns_blocking": null}})";
  }

  int stop(int signal) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  // Stops the service with a signal it must end cleanly on, and gives the
  // state it saved on the way out.
  std::string stop_cleanly(int signal) {
    int exit = stop(signal);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "exit status " << exit;
    return read_file(state_dir / "state.json");
  }

  Status ask(const Request &request) {
    auto response = send_request(socket, request, std::chrono::seconds(30));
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

} // namespace tindrell::daemon
