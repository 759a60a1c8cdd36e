/*
 * Tests how a command id turns into work. dispatch_app_command reads the UiState, puts a job on
 * the main or the disconnect queue, keeps the count and name of the pending action, and sets the
 * exit flag. A table feeds in one id per row and checks all of these; single tests cover a missing
 * update, a worker that has gone and the ids that act on the system directly. FakeSystem records
 * programs instead of running them.
 */
#include <gtest/gtest.h>

#include "core/dispatch.hpp"
#include "fake_system.hpp"
#include "update/constants.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::testing;

namespace {

// Holds the settings that the toggle ids flip, with mixed values so that both directions show:
// kill_switch goes from true to false, local_network from false to true.
Status some_status() {
  Status s;
  s.kill_switch = true;
  s.local_network = false;
  s.block_ads = true;
  return s;
}

// One id, the status it meets and the results expected. The test starts with one pending request,
// so a pending_after of 2 means the id added one, and 1 means it left the count alone.
struct DispatchCase {
  std::string id;
  std::optional<StatusOutcome> last_status;
  std::vector<Job> main_jobs;
  std::vector<Job> disconnect_jobs;
  std::uint32_t pending_after;
  std::string_view action_after;
  bool exits = false;
};

// Empties the queue without waiting. recv would block after the last job, because the senders are
// still alive while the test looks.
std::vector<Job> drain(Receiver<Job> &rx) {
  std::vector<Job> jobs;
  while (auto job = rx.try_recv())
    jobs.push_back(std::move(*job));
  return jobs;
}

const UpdateInfo UPDATE{"0.9.0", std::string(64, 'b'), 42};

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, QueuesCountsAndExitsAsTheIdSays) {
  const DispatchCase &c = GetParam();
  auto [main_tx, main_rx] = make_channel<Job>();
  auto [disconnect_tx, disconnect_rx] = make_channel<Job>();
  FakeSystem system;
  UiState state;
  state.main_tx = main_tx;
  state.disconnect_tx = disconnect_tx;
  state.system = &system;
  state.last_status = c.last_status;
  state.found_update = UPDATE;
  // Starting from one pending connect shows both effects: disconnect raises the count to 2 and
  // replaces the action, while an id such as login must leave both as they are.
  state.pending_requests = 1;
  state.pending_action = PENDING_CONNECTING;
  ControlFlow flow;
  dispatch_app_command(state, c.id, flow);
  EXPECT_EQ(drain(main_rx), c.main_jobs);
  EXPECT_EQ(drain(disconnect_rx), c.disconnect_jobs);
  EXPECT_EQ(state.pending_requests, c.pending_after);
  EXPECT_EQ(state.pending_action, c.action_after);
  EXPECT_EQ(flow.exit, c.exits);
  EXPECT_EQ(flow.exit_status, 0);
  EXPECT_EQ(state.found_update, UPDATE); // an update job takes a copy
  EXPECT_TRUE(system.runs.empty());
}

Job daemon(Request request) { return Job::Daemon{std::move(request)}; }
const std::optional<StatusOutcome> STATUS = StatusOutcome(some_status());
// An error in place of a status. A toggle needs a known value to flip, so with this, or with no
// answer yet, it queues nothing; disconnect, install and the restart still go through.
const std::optional<StatusOutcome> DOWN = StatusOutcome(std::string("daemon unreachable: x"));

// Disconnects have a queue of their own, so they do not wait behind jobs on the main one. Ids must
// match exactly: "Connect" with a capital and "country" without its colon do nothing.
INSTANTIATE_TEST_SUITE_P(
    Ids, DispatchTest,
    ::testing::Values(
        DispatchCase{"quit", STATUS, {}, {}, 1, PENDING_CONNECTING, true},
        DispatchCase{"connect", STATUS, {daemon(Request::Connect{})}, {}, 2, PENDING_CONNECTING},
        DispatchCase{"country:se", STATUS, {daemon(Request::Connect{"se"})}, {}, 2, PENDING_CONNECTING},
        DispatchCase{"country:auto", STATUS, {daemon(Request::Connect{"auto"})}, {}, 2, PENDING_CONNECTING},
        // Nothing after the prefix is the automatic choice, never an empty country.
        DispatchCase{"country:", STATUS, {daemon(Request::Connect{"auto"})}, {}, 2, PENDING_CONNECTING},
        DispatchCase{"disconnect", STATUS, {}, {daemon(Request::Disconnect{})}, 2, PENDING_DISCONNECTING},
        DispatchCase{"disconnect", DOWN, {}, {daemon(Request::Disconnect{})}, 2, PENDING_DISCONNECTING},
        DispatchCase{"login", STATUS, {Job::LoginPrompt{}}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"logout", STATUS, {Job::Logout{}}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"install", DOWN, {Job::Install{}}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"restart_service", DOWN, {Job::RestartService{}}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"restore_internet", DOWN, {Job::RestoreInternet{}}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"uninstall", STATUS, {Job::Uninstall{}}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"update", STATUS, {Job::Update{UPDATE}}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"kill_switch", STATUS, {daemon(Request::SetKillSwitch{false})}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"local_network", STATUS, {daemon(Request::SetLocalNetwork{true})}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"block_ads", STATUS, {daemon(Request::SetBlockAds{false})}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"kill_switch", DOWN, {}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"block_ads", std::nullopt, {}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"open", STATUS, {}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"Connect", STATUS, {}, {}, 1, PENDING_CONNECTING},
        DispatchCase{"country", STATUS, {}, {}, 1, PENDING_CONNECTING}),
    [](const ::testing::TestParamInfo<DispatchCase> &info) {
      // GoogleTest wants these names unique and made of letters, digits and underscores. The index
      // tells apart ids that occur twice, such as "disconnect"; "country:se", third in the list,
      // becomes "country_se_2".
      std::string name;
      for (char ch : info.param.id)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name + "_" + std::to_string(info.index);
    });

TEST(Dispatch, UpdateWithoutAFoundUpdateDoesNothing) {
  auto [main_tx, main_rx] = make_channel<Job>();
  UiState state;
  state.main_tx = main_tx;
  ControlFlow flow;
  dispatch_app_command(state, "update", flow);
  EXPECT_TRUE(drain(main_rx).empty());
}

TEST(Dispatch, PendingCountStaysWhenTheWorkerHasGone) {
  UiState state;
  {
    // Both ends die with this block, but the state keeps a copy of the sender, so the dispatch
    // below sends into a channel without a receiver.
    auto [tx, rx] = make_channel<Job>();
    state.disconnect_tx = tx;
  }
  ControlFlow flow;
  dispatch_app_command(state, "disconnect", flow);
  // The count went from 0 to 1 and stays there although the send failed.
  EXPECT_EQ(state.pending_requests, 1u);
  EXPECT_EQ(state.pending_action, PENDING_DISCONNECTING);
}

// Neither id needs a queue, so no sender is set. The login item is set to the opposite of what the
// system reports, so two commands end where they began.
TEST(Dispatch, WebsiteOpensTheAccountPageAndLoginItemFlips) {
  FakeSystem system;
  UiState state;
  state.system = &system;
  ControlFlow flow;
  dispatch_app_command(state, "website", flow);
  EXPECT_EQ(system.runs, std::vector<std::string>{"open " + std::string(PRODUCT_WEBSITE) + "/account"});
  dispatch_app_command(state, "login_item", flow);
  EXPECT_TRUE(system.login_item);
  dispatch_app_command(state, "login_item", flow);
  EXPECT_FALSE(system.login_item);
}

} // namespace
