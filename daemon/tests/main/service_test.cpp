/*
 * Checks the service's front door: which control-plane address the environment yields, how
 * accept_one treats a broken and a working listener, and which socket paths bind_control_socket
 * takes. Daemons are built from the fixture's services(), so a pause lands in clock.sleeps instead
 * of costing time. Real sockets live in the fixture's temporary folder and are reached through
 * send_request, which runs client and service code against each other.
 */
#include "main/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/control_socket.hpp"
#include "service_fixture.hpp"
#include "tindrell/client.hpp"
#include "tindrell/unix_socket.hpp"

namespace tindrell::daemon {
namespace {

using testing::ServiceFixture;

class ServiceTest : public ServiceFixture {};

TEST_F(ServiceTest, ControlPlaneUrl) {
  EXPECT_EQ(control_plane_url(MapEnvironment()), DEFAULT_BASE_URL);
  EXPECT_EQ(control_plane_url(MapEnvironment({{"TINDRELL_API", "http://127.0.0.1:9/"}})), "http://127.0.0.1:9/");
  // The byte 0xff cannot occur in UTF-8, so this value is passed over as if the variable were
  // unset.
  EXPECT_EQ(control_plane_url(MapEnvironment({{"TINDRELL_API", "http://\xff"}})), DEFAULT_BASE_URL);
}

TEST_F(ServiceTest, FailingAcceptPausesBeforeTheNextTry) {
  auto daemon = std::make_shared<Daemon>(DaemonState{}, services());
  // With -1 for a descriptor, accept fails at once; two calls must record two pauses, or a lasting
  // failure would spin the accept loop.
  accept_one(daemon, -1);
  accept_one(daemon, -1);
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(2, ACCEPT_RETRY_PAUSE));
}

TEST_F(ServiceTest, OneThreadPerConnectionOnTheBoundSocket) {
  std::string path = dir + "/control.sock";
  // A plain bind refuses a name that already exists, so success below means the old entry was
  // replaced.
  std::ofstream(path) << "an old file";
  auto listener = platform::bind_control_socket(path);
  ASSERT_TRUE(listener.ok()) << listener.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  auto daemon = std::make_shared<Daemon>(DaemonState{}, services());
  std::thread acceptor([&] {
    // Each call takes one connection, so two turns serve the two requests below.
    for (int i = 0; i < 2; ++i)
      accept_one(daemon, listener->get());
  });
  auto first = send_request(path, Request::Status{});
  auto second = send_request(path, Request::SetBlockAds{true});
  acceptor.join();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(first->get<Response::Status>()->status.block_ads);
  EXPECT_TRUE(second->get<Response::Status>()->status.block_ads);
  EXPECT_TRUE(clock.sleeps.empty());
}

// The service listens only where its clients can reach it: a path the
// client would refuse is refused here too.
TEST_F(ServiceTest, ControlSocketPathHasTheClientsLimit) {
  const std::string base = dir + "/";
  ASSERT_LT(base.size(), MAX_SOCKET_PATH_BYTES);
  struct Case {
    std::size_t length;
    bool binds;
  } cases[] = {{MAX_SOCKET_PATH_BYTES, true}, {MAX_SOCKET_PATH_BYTES + 1, false}, {107, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    // Pads with 's' to the exact length, not counting the closing NUL: a base of 30 bytes and a
    // length of 100 give 70 of them.
    std::string path = base + std::string(c.length - base.size(), 's');
    auto listener = platform::bind_control_socket(path);
    EXPECT_EQ(listener.ok(), c.binds);
    if (!listener) {
      EXPECT_THAT(listener.error(), ::testing::HasSubstr("File name too long"));
    }
    ::unlink(path.c_str());
  }
}

TEST_F(ServiceTest, BindFailureNamesTheSystemError) {
  auto listener = platform::bind_control_socket(dir + "/missing/control.sock");
  ASSERT_FALSE(listener.ok());
  EXPECT_THAT(listener.error(), ::testing::HasSubstr("No such file or directory"));
}

} // namespace
} // namespace tindrell::daemon
