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
    EXPECT_EQ(runner.lines(), (std::vector<std::string>{"pfctl -a com.apple/tindrell -F all", "pfctl -X 42"}));
  }
}

} // namespace
} // namespace tindrell::daemon
