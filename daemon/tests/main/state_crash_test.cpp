// The real tindrell-daemon killed with SIGKILL at random moments while a
// client changes settings: after every kill the state file must parse and
// hold the record from just before or just after the last change, never a
// mix of the two and never the defaults. No connect is ever asked for, so no
// tunnel can come up.
//
// TINDRELL_CRASH_KILLS sets the number of kills (default 30); the long run
// uses a few hundred.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>

#include "daemon_child.hpp"
#include "main/state_file.hpp"

namespace tindrell::daemon {
namespace {

int kills_wanted() {
  const char *text = std::getenv("TINDRELL_CRASH_KILLS");
  if (!text || !*text) return 30;
  int n = std::atoi(text);
  return n > 0 ? n : 30;
}

class StateCrash : public DaemonProcess {
protected:
  // The stored record as the daemon left it; the test fails on any file
  // that does not parse.
  Store stored() {
    auto store = decode_store(read_file(state_dir / "state.json"));
    EXPECT_TRUE(store.ok()) << (store ? "" : store.error());
    return store ? std::move(store).value() : Store{};
  }

  // Restarts after a kill; the readiness line is looked for in a fresh
  // stderr file, so an earlier start's line cannot be taken for this one's.
  void restart() {
    std::filesystem::remove(dir / "stderr");
    start();
  }
};

TEST_F(StateCrash, EveryKillLeavesTheRecordBeforeOrAfterTheLastChange) {
  const int kills = kills_wanted();
  start();
  Status status = ask(Request::Login{"1234 5678 9012 3456"});
  ASSERT_TRUE(status.account);

  // How long one change takes, so that the kills spread over the whole of
  // one: before the request is read, during the save, after the answer.
  auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i)
    ask(Request::SetBlockAds{i % 2 == 0});
  auto round_trip = (std::chrono::steady_clock::now() - begun) / 4;
  auto window =
      std::chrono::duration_cast<std::chrono::microseconds>(round_trip * 3 / 2) + std::chrono::microseconds(200);

  std::mt19937 rng(std::random_device{}());
  int before_seen = 0, after_seen = 0, mid_save = 0;
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    Store before = stored();
    ASSERT_TRUE(before.account_number) << "the record lost the account before kill " << kill;

    // Each change turns over one of two settings, so the four combinations
    // all come up and a record mixing two changes would show.
    Store after = before;
    Request change;
    if (rng() % 2 == 0) {
      after.local_network = !before.local_network;
      change = Request::SetLocalNetwork{after.local_network};
    } else {
      after.block_ads = !before.block_ads;
      change = Request::SetBlockAds{after.block_ads};
    }

    std::thread client([&] { (void)send_request(socket, change, std::chrono::seconds(30)); });
    std::uniform_int_distribution<long> delay(0, window.count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    stop(SIGKILL);
    client.join();
    // A temporary file left behind: the kill came while a record was being written.
    if (std::filesystem::exists(state_dir / "state.json.tmp")) ++mid_save;

    Store found = stored();
    ASSERT_FALSE(found == default_store()) << "the record fell back to the defaults";
    if (found == before) {
      ++before_seen;
    } else if (found == after) {
      ++after_seen;
    } else {
      FAIL() << "the record is neither the one before nor the one after the change:\n"
             << read_file(state_dir / "state.json");
    }
    ASSERT_NO_FATAL_FAILURE(restart());
    // The restarted service reads the record it left.
    Status now = ask(Request::Status{});
    EXPECT_EQ(now.local_network, found.local_network);
    EXPECT_EQ(now.block_ads, found.block_ads);
    EXPECT_TRUE(now.tunnel.is<Tunnel::Disconnected>());
  }
  std::printf("state crash: %d kills survived (%d left the record before the change, %d after; %d came while a "
              "record was being written)\n",
              kills, before_seen, after_seen, mid_save);
  // No tunnel was ever on its way: no device was registered for one.
  EXPECT_TRUE(server.requests_to("/api/v1/devices").empty());
}

} // namespace
} // namespace tindrell::daemon
