/*
 * Tests the channel that carries values between threads, and two helpers that feed the app. recv
 * gives nothing only at the end, when the queue is empty and the last sender has gone; send
 * returns false once the receiver has gone. poll_status stops on that failed send, while
 * forward_menu_event ignores a failed post.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/channel.hpp"
#include "core/threads.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace std::chrono_literals;

namespace {

TEST(Channel, DeliversInOrderAcrossThreads) {
  auto [tx, rx] = make_channel<int>();
  // Moving tx into the thread leaves no sender in the test; otherwise the last recv below would
  // wait for ever.
  std::thread producer([tx = std::move(tx)] {
    for (int k = 0; k < 1000; ++k)
      ASSERT_TRUE(tx.send(k));
  });
  for (int k = 0; k < 1000; ++k)
    ASSERT_EQ(rx.recv(), k);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt); // the only sender has gone
}

TEST(Channel, ReceiveEndsOnlyWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  std::optional<Sender<int>> clone(tx);
  { Sender<int> moved = std::move(tx); }
  EXPECT_EQ(rx.recv_for(10ms), std::nullopt); // one sender still there: a time-out, not the end
  clone->send(7);
  clone.reset();
  EXPECT_EQ(rx.recv(), 7); // queued values outlive their senders
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("b"));
  EXPECT_FALSE(Sender<std::string>().send("c"));
}

TEST(Channel, ABlockedReceiverWakesWhenTheLastSenderDrops) {
  auto [tx, rx] = make_channel<int>();
  // Whether the sender dies before or after recv starts to wait, recv must return.
  std::thread dropper([tx = std::move(tx)]() mutable { Sender<int> last = std::move(tx); });
  EXPECT_EQ(rx.recv(), std::nullopt);
  dropper.join();
}

// The sleep is passed in, so no real time goes by. The worker goes during the third sleep, the
// next send fails, and the loop ends with three sleeps of 3 s.
TEST(PollStatus, QueuesAtOnceThenEveryPeriodUntilTheWorkerIsGone) {
  auto [tx, rx] = make_channel<Job>();
  std::optional<Receiver<Job>> worker(std::move(rx));
  std::vector<std::chrono::seconds> sleeps;
  int queued_before_first_sleep = 0;
  poll_status(std::move(tx), [&](std::chrono::seconds period) {
    if (sleeps.empty()) queued_before_first_sleep = worker->try_recv() ? 1 : 0;
    sleeps.push_back(period);
    if (sleeps.size() == 3) worker.reset();
  });
  EXPECT_EQ(queued_before_first_sleep, 1);
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(3, 3s));
}

TEST(ForwardMenuEvent, PostsTheIdAndIgnoresAFailedPost) {
  std::vector<std::string> ids;
  EventProxy proxy([&](AppEvent event) {
    ids.push_back(event.get<AppEvent::Menu>()->id);
    // True for the first post and false for the second.
    return ids.size() < 2;
  });
  forward_menu_event(proxy, "open");
  forward_menu_event(proxy, "quit");
  EXPECT_EQ(ids, (std::vector<std::string>{"open", "quit"}));
  forward_menu_event(EventProxy(), "ignored");
}

} // namespace
