// The probe of a socket file in a folder other programs share: it tells a
// listener from a leftover without ever waiting on a listener that does not
// take connections.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/unix_socket.hpp"
#include "stopped_listener.hpp"

namespace tindrell::platform {
namespace {

using namespace std::chrono_literals;
using fixtures::listener_at;
using fixtures::stopped_listener_at;

// The probe's answer when it comes within `limit`; none when it hangs (the
// thread is left behind then, so the test fails instead of hanging too).
std::optional<bool> probe_within(const std::string &path, std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  std::thread([answer, path] { answer->set_value(socket_in_use(path)); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

class SocketProbe : public ::testing::Test {
protected:
  void SetUp() override {
    char templ[] = "/tmp/sockprobe.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(SocketProbe, ListenersAreInUseLeftoversAndMissingFilesAreNot) {
  const std::string missing = dir_ + "/missing.sock", plain = dir_ + "/plain.sock", leftover = dir_ + "/left.sock",
                    live = dir_ + "/live.sock";
  std::ofstream(plain) << "";
  { UniqueFd gone = listener_at(leftover, 4); } // its file stays, nobody listens
  UniqueFd listening = listener_at(live, 4);
  ASSERT_TRUE(listening);
  struct Case {
    const std::string &path;
    bool in_use;
  } cases[] = {{missing, false}, {plain, false}, {leftover, false}, {live, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(probe_within(c.path, 2s), std::optional<bool>(c.in_use));
  }
}

// A listener that never accepts, its backlog full: the probe answers within
// its limit, and the name is taken.
TEST_F(SocketProbe, AListenerWithAFullBacklogIsInUseAndNeverWaitedOn) {
  const std::string path = dir_ + "/utun10.sock";
  auto stopped = stopped_listener_at(path);
  ASSERT_TRUE(stopped);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_within(path, 2s), std::optional<bool>(true));
  EXPECT_LE(std::chrono::steady_clock::now() - started, SOCKET_PROBE_LIMIT + 500ms);

  // Nor does the engine's relay wait, which probes before it takes a path
  // over.
  auto bound = listen_unix(path);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), path + ": the socket is in use");
}

} // namespace
} // namespace tindrell::platform
