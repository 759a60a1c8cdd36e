/*
 * Checks how the app connects the updater to its program runner and its event queue. A recording
 * runner stands in for real programs, so the admin script's exact osascript arguments can be
 * compared, and a lambda behind the event proxy collects what is posted.
 */
#include <gtest/gtest.h>

#include "core/update_wiring.hpp"
#include "tindrell/testing/scripted_runner.hpp"
#include "update/admin_script.hpp"

using namespace tindrell;
using namespace tindrell::app;

namespace {

class RecordingRunner final : public tindrell::testing::ScriptedRunner {
public:
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  // A test sets this before a call to choose the exit status of the next program.
  int status = 0;

private:
  Answer on_run(const ProgramSpec &spec) override {
    calls.emplace_back(spec.program, spec.args);
    return tindrell::testing::exited(status, " done \n");
  }
};

} // namespace

TEST(AppWiring, AdminScriptsGoThroughTheAppsOsascript) {
  RecordingRunner runner;
  AppBridge bridge = app_bridge(runner);
  ASSERT_TRUE(run_admin_script("echo \"a\\b\"", bridge));
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].first, "osascript");
  // Each quote and backslash of the script gains a backslash inside the AppleScript string, so a\b
  // becomes a\\b.
  EXPECT_EQ(runner.calls[0].second,
            (std::vector<std::string>{"-e", "do shell script \"echo \\\"a\\\\b\\\"\" with administrator privileges"}));
  // A non-zero exit of osascript is reported as a cancelled request.
  runner.status = 1;
  auto r = run_admin_script("true", bridge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cancelled.");
}

TEST(AppWiring, UpdatesAndNoticesArePostedAsAppEvents) {
  std::vector<AppEvent> posted;
  bool loop_alive = true;
  EventProxy proxy([&](AppEvent e) {
    if (!loop_alive) return false;
    posted.push_back(std::move(e));
    return true;
  });
  RecordingRunner runner;
  UpdateInfo info{"0.8.0", std::string(64, 'a'), 10};
  EXPECT_TRUE(post_update_found(proxy)(info));
  install_hooks(proxy, runner, MapEnvironment()).post_notice("Update failed: Cancelled.");
  ASSERT_EQ(posted.size(), 2u);
  ASSERT_TRUE(posted[0].get<AppEvent::UpdateFound>());
  EXPECT_EQ(posted[0].get<AppEvent::UpdateFound>()->info, info);
  ASSERT_TRUE(posted[1].get<AppEvent::Notice>());
  EXPECT_EQ(posted[1].get<AppEvent::Notice>()->text, "Update failed: Cancelled.");
  // With the loop gone the proxy's refusal must come back to the caller as false.
  loop_alive = false;
  EXPECT_FALSE(post_update_found(proxy)(info));
}
