/*
 * Runs signal_watch on a thread of its own and sends that thread a real signal, to check what
 * happens before the exit callback is called. The runner's recorded lines serve as the log of the
 * teardown, and callbacks stand in for the process exit and the ending of the engines. The watcher
 * reports ready only after blocking the signals, because an unblocked SIGTERM or SIGINT would end
 * the whole test process.
 */
#include "main/signal_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <future>
#include <thread>

#include "service_fixture.hpp"

namespace tindrell::daemon {
namespace {

using testing::ServiceFixture;

class SignalWatchTest : public ServiceFixture {};

TEST_F(SignalWatchTest, StopsCleanlyOnTheFirstSignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    DaemonState state;
    hold_block(state, "42");
    auto daemon = std::make_shared<Daemon>(std::move(state), services());
    std::string socket_file = dir + "/control.sock";
    std::ofstream(socket_file) << "";
    runner.clear();

    std::promise<void> ready;
    std::promise<int> exited;
    std::thread watcher([&] {
      auto signals = platform::StopSignals::block();
      ASSERT_TRUE(signals.ok());
      ready.set_value();
      signal_watch(*daemon, *signals, socket_file, [&](int status) { exited.set_value(status); });
    });
    ready.get_future().wait();
    ::pthread_kill(watcher.native_handle(), signal);
    EXPECT_EQ(exited.get_future().get(), 0);
    watcher.join();
    EXPECT_FALSE(std::filesystem::exists(socket_file));
    // The rules in the anchor are flushed first; only then is reference 42, held since hold_block,
    // given back with -X.
    EXPECT_EQ(runner.lines(), (std::vector<std::string>{"pfctl -a com.apple/tindrell -F all", "pfctl -X 42"}));
  }
}

// The engines go after the tunnel was taken down and before the process
// ends: a stopped engine, dropped with the tunnel, would outlive the
// service otherwise.
TEST_F(SignalWatchTest, EndsTheEnginesAfterTheShutdownAndBeforeTheExit) {
  DaemonState state;
  state.live_tunnel.emplace(live_tunnel());
  Services with_engines = services();
  std::vector<std::string> seen;
  bool exited_yet = false;
  with_engines.end_engines = [&] {
    seen = runner.lines();
    EXPECT_FALSE(exited_yet);
  };
  auto daemon = std::make_shared<Daemon>(std::move(state), std::move(with_engines));
  const std::string socket_file = dir + "/control.sock";
  runner.clear();

  std::promise<void> ready;
  std::thread watcher([&] {
    auto signals = platform::StopSignals::block();
    ASSERT_TRUE(signals.ok());
    ready.set_value();
    signal_watch(*daemon, *signals, socket_file, [&](int) { exited_yet = true; });
  });
  ready.get_future().wait();
  ::pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  // Read only after the join, so the watcher's write is visible here without a lock.
  EXPECT_TRUE(exited_yet);
  EXPECT_FALSE(seen.empty()); // the tunnel's routes were gone by then
  // seen was copied when the engines were ended; equality with the final list shows that no
  // command ran after that.
  EXPECT_EQ(seen, runner.lines());
}

} // namespace
} // namespace tindrell::daemon
