// The job worker against a scripted service and a scripted osascript.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/job_worker.hpp"
#include "core/login_item.hpp"
#include "core/osascript.hpp"
#include "core/privileged.hpp"
#include "core/threads.hpp"
#include "fake_service.hpp"
#include "temp_dir.hpp"
#include "tindrell/messages.hpp"
#include "tindrell/testing/scripted_runner.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Answers osascript by what the script asks: the account prompt, a
// confirmation, or an administrator script.
class ScriptedOsascript final : public tindrell::testing::ScriptedRunner {
public:
  // Tests change these answers between jobs of one test, and the next script to run sees the new
  // value.
  std::optional<std::string> account_answer; // none: Cancel
  bool confirm = true;
  bool admin_ok = true;
  std::string admin_output; // what an administrator script prints
  // Scripts in the order they were run, across all the jobs of a test. Tests index into it to
  // check the sequence, so a test with a second job either clears it or looks at the back.
  std::vector<std::string> scripts;

private:
  // Only the exact form "osascript -e <script>" is recorded and answered. Anything else fails as a
  // program that cannot start, so a job that ran another command would show up as a missing
  // script.
  Answer on_run(const ProgramSpec &spec) override {
    const std::vector<std::string> &args = spec.args;
    // The size is tested before args[0] is read, which keeps an empty argument list from being
    // indexed.
    if (spec.program != "osascript" || args.size() != 2 || args[0] != "-e")
      return ProgramFailure{ProgramFailure::Step::start, ENOENT};
    const std::string &script = args[1];
    scripts.push_back(script);
    if (script.starts_with("text returned of")) {
      if (!account_answer) return tindrell::testing::exited(1, "", "User canceled.");
      return tindrell::testing::exited(0, *account_answer + "\n");
    }
    // Pressing the button is played by echoing the last label of the dialog's list. In buttons
    // {"Cancel", "Uninstall"} the search from the end finds the quote before the brace, then the
    // quote that opens the label, and the text between them is Uninstall. A label with a quote
    // inside it would be cut short here.
    if (script.starts_with("button returned of")) {
      if (!confirm) return tindrell::testing::exited(1, "", "User canceled.");
      auto at = script.rfind("\"}");
      auto from = script.rfind('"', at - 1);
      return tindrell::testing::exited(0, script.substr(from + 1, at - from - 1) + "\n");
    }
    // The output goes out with either exit code, so a test can combine a successful script with a
    // message in its output.
    if (script.starts_with("do shell script")) return tindrell::testing::exited(admin_ok ? 0 : 1, admin_output);
    // Alerts and the Finder request land here: they succeed and print nothing.
    return tindrell::testing::exited(0);
  }
};

// The service gives this one reply to every request, whatever the command, so a job's request can
// be counted as a status update when the reply comes back.
std::string status_line() {
  Status status;
  status.version = "0.7.1";
  return encode_response(Response::Status{status});
}

// Members are initialised in the order they are declared, not in the order of the constructor's
// list. The folder has to come first because the socket path and HOME are built from it, and
// osascript and env have to precede the services that are built from them.
class JobWorkerTest : public ::testing::Test {
protected:
  JobWorkerTest()
      : service(dir / "control.sock", [this](const std::string &) { return status_line(); }),
        env(std::map<std::string, std::string>{{"HOME", dir / "home"}, {"TINDRELL_SOCKET", dir / "control.sock"}}),
        services{osascript,
                 env,
                 [this](std::chrono::seconds s) { sleeps.push_back(s.count()); },
                 [this](std::string_view name) -> std::optional<std::string> {
                   // Read on each call, so a test can take the resources away after the fixture is
                   // built.
                   if (!resources_present) return std::nullopt;
                   // The bundle name holds spaces, double quotes, an apostrophe and a $(x), so
                   // each path that reaches a shell or AppleScript text has to be quoted correctly
                   // for the expected scripts to match.
                   return dir / ("My \"App's\" $(x).app/Contents/Resources/" + std::string(name));
                 },
                 [this]() -> std::optional<std::string> { return dir / "My \"App's\" $(x).app"; },
                 [this](int status) { exits.push_back(status); },
                 [this](const UpdateInfo &info, const EventProxy &) { updates.push_back(info); },
                 nullptr},
        proxy([this](AppEvent event) {
          // Only notices and status updates are kept; other events are accepted and dropped.
          // Returning true tells the sender that the event was delivered.
          if (const auto *notice = event.get<AppEvent::Notice>()) notices.push_back(notice->text);
          if (event.get<StatusUpdate>()) ++status_updates;
          return true;
        }) {}

  // Runs the job on the test's own thread, so its effects can be checked as soon as this returns.
  void run(Job job) { run_job(job, proxy, services); }
  std::string bundle() { return dir / "My \"App's\" $(x).app"; }

  TempDir dir;
  FakeService service;
  MapEnvironment env;
  ScriptedOsascript osascript;
  bool resources_present = true;
  // Waits are recorded in seconds instead of being slept.
  std::vector<long> sleeps;
  std::vector<int> exits;
  std::vector<UpdateInfo> updates;
  WorkerServices services;
  std::vector<std::string> notices;
  int status_updates = 0;
  EventProxy proxy;
};

// Blanks around the answer are removed but the spaces between the digit groups stay. An answer of
// blanks alone counts as no answer, just like Cancel: no request goes out and no status comes
// back.
TEST_F(JobWorkerTest, LoginPromptSendsTheTrimmedAnswerAndNothingForBlanksOrCancel) {
  osascript.account_answer = "   ";
  run(Job::LoginPrompt{});
  osascript.account_answer.reset();
  run(Job::LoginPrompt{});
  EXPECT_THAT(service.requests(), IsEmpty());
  EXPECT_EQ(status_updates, 0);
  osascript.account_answer = " 1234 5678 9012 3456 ";
  run(Job::LoginPrompt{});
  EXPECT_THAT(service.requests(), ElementsAre(R"({"cmd":"login","account_number":"1234 5678 9012 3456"})"));
  EXPECT_EQ(status_updates, 1);
  EXPECT_EQ(osascript.scripts[0], account_prompt_script());
}

// A failed administrator script is reported as cancelled. The job still waits one second and asks
// for the status, so the user interface gets an update on this path too.
TEST_F(JobWorkerTest, InstallCancelledSaysSoLeavesTheLoginItemAndStillAsks) {
  osascript.admin_ok = false;
  run(Job::Install{});
  EXPECT_THAT(notices, ElementsAre("Cancelled."));
  EXPECT_FALSE(login_item_enabled(env));
  EXPECT_THAT(sleeps, ElementsAre(1));
  EXPECT_THAT(service.requests(), ElementsAre(R"({"cmd":"status"})"));
  EXPECT_EQ(status_updates, 1);
}

// The path is quoted twice. For the shell it stands in single quotes, with the apostrophe written
// as '\'' and $(x) left as plain text. The AppleScript string then puts a backslash before each
// backslash and double quote, so App's" becomes App'\\''s\" in the script.
TEST_F(JobWorkerTest, InstallRunsTheQuotedScriptAndTurnsTheLoginItemOn) {
  run(Job::Install{});
  ASSERT_EQ(osascript.scripts.size(), 1u);
  EXPECT_EQ(osascript.scripts[0],
            "do shell script \"/bin/bash '" + dir.path().string() +
                "/My \\\"App'\\\\''s\\\" $(x).app/Contents/Resources/install-daemon.sh'\" with administrator "
                "privileges");
  EXPECT_TRUE(login_item_enabled(env));
  EXPECT_THAT(notices, IsEmpty());
  EXPECT_THAT(service.requests(), ElementsAre(R"({"cmd":"status"})"));
}

// With no script to run, no administrator prompt appears, yet the wait and the status request
// follow as they do after a cancelled install.
TEST_F(JobWorkerTest, InstallWithoutItsScriptSaysWhatToDo) {
  resources_present = false;
  run(Job::Install{});
  EXPECT_THAT(notices, ElementsAre("Installer not found. Reinstall tindrell."));
  EXPECT_THAT(osascript.scripts, IsEmpty());
  EXPECT_THAT(sleeps, ElementsAre(1));
  EXPECT_EQ(status_updates, 1);
}

// Both scripts fail here, and each job still reports it and asks for the status; only one wait, of
// two seconds, is recorded for the pair. The restore script runs the client's unblock only if the
// helper folder and the client belong to user 0 and are not writable by group or others, and if
// the two parent folders belong to user 0 and are either equally closed or sticky. Otherwise it
// flushes the pfctl anchor.
TEST_F(JobWorkerTest, RestartAndRestoreRunTheirScriptsThenAskForStatus) {
  osascript.admin_ok = false;
  run(Job::RestartService{});
  run(Job::RestoreInternet{});
  EXPECT_THAT(osascript.scripts,
              ElementsAre("do shell script \"launchctl kickstart -k system/net.tindrell.daemon\" with administrator "
                          "privileges",
                          "do shell script \"if [ -n \\\"$(find '/Library/PrivilegedHelperTools' -prune -type d "
                          "-user 0 ! -perm -g+w ! -perm -o+w 2>/dev/null)\\\" ] && [ -z \\\"$(find '/Library' '/' "
                          "-prune \\\\( ! -type d -o ! -user 0 -o ! -perm -1000 \\\\( -perm -g+w -o -perm -o+w "
                          "\\\\) \\\\) -print 2>/dev/null)\\\" ] && [ -n \\\"$(find "
                          "'/Library/PrivilegedHelperTools/net.tindrell.client' -prune -type f -user 0 -perm -u+x ! "
                          "-perm -g+w ! -perm -o+w 2>/dev/null)\\\" ]; then "
                          "'/Library/PrivilegedHelperTools/net.tindrell.client' unblock; else pfctl -a "
                          "com.apple/tindrell -F all; fi\" with administrator privileges"));
  EXPECT_THAT(notices, ElementsAre("Cancelled.", "Cancelled."));
  EXPECT_THAT(sleeps, ElementsAre(2));
  EXPECT_EQ(service.requests().size(), 2u);
}

// The request depends on the dialog's answer: a refusal ends the job before anything reaches the
// service.
TEST_F(JobWorkerTest, LogoutOnlyWhenConfirmed) {
  osascript.confirm = false;
  run(Job::Logout{});
  EXPECT_THAT(service.requests(), IsEmpty());
  osascript.confirm = true;
  run(Job::Logout{});
  EXPECT_THAT(service.requests(), ElementsAre(R"({"cmd":"logout"})"));
  EXPECT_EQ(osascript.scripts[0], confirmation_script(logout_question(), "Log out"));
}

// The first run stops at the question, after one script. The second gets past it and fails at the
// administrator script, which adds an alert. Neither may log out or exit, because the app is still
// installed.
TEST_F(JobWorkerTest, UninstallNotConfirmedOrCancelledKeepsTheLogin) {
  osascript.confirm = false;
  run(Job::Uninstall{});
  EXPECT_EQ(osascript.scripts.size(), 1u);
  osascript.confirm = true;
  osascript.admin_ok = false;
  run(Job::Uninstall{});
  EXPECT_EQ(osascript.scripts.back(), alert_script("Cancelled."));
  EXPECT_THAT(service.requests(), IsEmpty());
  EXPECT_THAT(exits, IsEmpty());
}

// The missing script is noticed only after the question was confirmed. The user is told by an
// alert, and the job ends without a status update.
TEST_F(JobWorkerTest, UninstallWithoutItsScriptAlertsAndKeepsRunning) {
  resources_present = false;
  run(Job::Uninstall{});
  EXPECT_THAT(osascript.scripts, ElementsAre(confirmation_script(uninstall_question(), "Uninstall"),
                                             alert_script("Uninstaller not found.")));
  EXPECT_THAT(service.requests(), IsEmpty());
  EXPECT_THAT(exits, IsEmpty());
  EXPECT_EQ(status_updates, 0);
}

// The script logs out itself while the service still runs: after it, no
// service is left to ask.
TEST_F(JobWorkerTest, UninstallDoneRemovesLoginItemTrashesAndExitsWithoutARequest) {
  // The login item is turned on first, so that finding it off later proves the job removed it.
  set_login_item(env, true, bundle());
  ASSERT_TRUE(login_item_enabled(env));
  run(Job::Uninstall{});
  ASSERT_EQ(osascript.scripts.size(), 3u);
  EXPECT_EQ(osascript.scripts[0],
            "button returned of (display dialog \"Remove tindrell, its network service and its settings from this "
            "Mac?\" with title \"tindrell\" buttons {\"Cancel\", \"Uninstall\"} default button \"Cancel\")");
  // AppleScript's do shell script returns only standard output, so 2>&1 is what lets the app read
  // the script's error lines.
  EXPECT_THAT(osascript.scripts[1], ::testing::EndsWith("/Contents/Resources/uninstall.sh' 2>&1\" with administrator "
                                                        "privileges"));
  // No shell sees this path, so the apostrophe stays as it is and only the double quotes are
  // escaped.
  EXPECT_EQ(osascript.scripts[2], "tell application \"Finder\" to delete POSIX file \"" + dir.path().string() +
                                      "/My \\\"App's\\\" $(x).app\"");
  EXPECT_THAT(service.requests(), IsEmpty());
  EXPECT_FALSE(login_item_enabled(env));
  EXPECT_THAT(exits, ElementsAre(0));
  EXPECT_EQ(status_updates, 0);
}

// The script says on its error output when the service did not answer its
// logout; the app reads it there and tells the user what it means.
TEST_F(JobWorkerTest, UninstallWithoutALogoutSaysTheMacStaysOnTheAccount) {
  // The script still exits with 0 here; the text alone brings up the extra alert, which comes
  // before the bundle goes to the trash.
  osascript.admin_output = "the network service did not answer within 20 s; it is stopped without logging out";
  run(Job::Uninstall{});
  ASSERT_EQ(osascript.scripts.size(), 4u);
  EXPECT_EQ(osascript.scripts[2], alert_script(uninstall_without_logout_notice()));
  EXPECT_THAT(osascript.scripts[3], ::testing::StartsWith("tell application \"Finder\""));
  EXPECT_THAT(exits, ElementsAre(0));

  // Other lines of the script are no news for the user.
  osascript.scripts.clear();
  osascript.admin_output = "/usr/local/bin/tindrell could not be removed; it is left in place";
  run(Job::Uninstall{});
  ASSERT_EQ(osascript.scripts.size(), 3u);
  // The exits were not cleared, so the list holds one 0 from each of the two runs.
  EXPECT_THAT(exits, ElementsAre(0, 0));
}

// The update information arrives unchanged, and the service is not asked for anything.
TEST_F(JobWorkerTest, UpdateGoesToTheInstaller) {
  UpdateInfo info{"0.8.0", std::string(64, 'c'), 5};
  run(Job::Update{info});
  EXPECT_THAT(updates, ElementsAre(info));
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST_F(JobWorkerTest, TheWorkerDoesJobsInOrderUntilItsChannelCloses) {
  auto gate = std::make_shared<PollGate>();
  // Claimed beforehand, as a poller would do before it queues a status job. A second claim can
  // succeed only once the worker has released the slot.
  ASSERT_TRUE(gate->try_claim());
  services.poll_gate = gate;
  auto [tx, rx] = make_channel<Job>();
  tx.send(Job::Daemon{Request::Disconnect{}});
  tx.send(Job::Daemon{Request::Status{}});
  { auto gone = std::move(tx); }
  // The sender has to be destroyed before this call. The worker runs on the test's thread and
  // returns only when the channel is closed, so a live sender would leave the test hanging. Jobs
  // queued before the close are still done, in order.
  run_job_worker(std::move(rx), proxy, services);
  EXPECT_THAT(service.requests(), ElementsAre(R"({"cmd":"disconnect"})", R"({"cmd":"status"})"));
  EXPECT_TRUE(gate->try_claim()); // the answered poll freed its slot
}

TEST(StatusPoller, KeepsAtMostOnePollOutstanding) {
  auto [tx, rx] = make_channel<Job>();
  PollGate gate;
  int turns = 0;
  // Held in an optional so that the callback can destroy the receiver while polling is under way.
  std::optional<Receiver<Job>> receiver(std::move(rx));
  // The callback takes the place of the wait between polls, so no real time passes and the test
  // can act at a chosen turn. Five turns without an answer leave a single job in the channel, and
  // once the receiver is gone polling ends with no ninth turn.
  poll_status(
      tx,
      [&](std::chrono::seconds period) {
        EXPECT_EQ(period.count(), 3);
        if (++turns == 5) {
          // The worker answers the one poll; the next turn may queue again.
          ASSERT_TRUE(receiver->try_recv());
          EXPECT_FALSE(receiver->try_recv());
          gate.release();
        }
        if (turns == 8) receiver.reset(); // the worker has gone
      },
      gate);
  EXPECT_EQ(turns, 8);
}

} // namespace
