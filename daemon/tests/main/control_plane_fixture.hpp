// A daemon state logged in to a scripted control plane, with a state
// directory of its own and a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_control_plane.hpp"
#include "main/clock.hpp"
#include "main/state.hpp"

namespace tindrell::daemon::testing {

class FixedClock final : public Clock {
public:
  mutable std::uint64_t now = 1'800'000'000;
  std::uint64_t unix_now() const override { return now; }
  // Moves with `now`: waits the tests measure in seconds pass as it does.
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now));
  }
  // Whole seconds, so that a sleep never leaves the time where it was.
  void sleep(std::chrono::milliseconds duration) const override {
    now += static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(duration).count());
  }
};

inline const std::string ACCOUNT = "1234567890123456";

inline std::string auth_answer(const std::string &token) { return R"({"access_token":")" + token + R"("})"; }

class ControlPlaneFixture : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tindrell-refresh-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::setenv("TINDRELL_STATE_DIR", dir.c_str(), 1);
    api::HttpSettings settings;
    settings.timeout = std::chrono::seconds(10);
    state.api = api::build_api_client(server.base_url(), settings, [] { return std::chrono::system_clock::now(); });
    state.store.account_number = ACCOUNT;
    server.script("/api/v1/auth", {tindrell::testing::FakeAnswer::json(200, auth_answer("t1")),
                                   tindrell::testing::FakeAnswer::json(200, auth_answer("t2"))});
  }
  void TearDown() override {
    ::unsetenv("TINDRELL_STATE_DIR");
    std::filesystem::remove_all(dir);
  }

  std::string saved_file() const {
    std::ifstream in(dir + "/state.json");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  tindrell::testing::FakeControlPlane server;
  DaemonState state;
  FixedClock clock;
  std::string dir;
};

} // namespace tindrell::daemon::testing
