#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>

#include "core/osascript.hpp"
#include "temp_dir.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::testing;
using ::testing::ElementsAre;

namespace {

TEST(AppleScriptEscape, EscapesBackslashThenQuoteOnly) {
  struct Case {
    std::string in, out;
  };
  for (const Case &c : {Case{"", ""}, Case{"plain text", "plain text"}, Case{"a\"b", "a\\\"b"}, Case{"a\\b", "a\\\\b"},
                        Case{"\\\"", "\\\\\\\""}, Case{"line\nbreak\ttab", "line\nbreak\ttab"},
                        Case{"caf\u00e9 \u00b7 ok", "caf\u00e9 \u00b7 ok"}}) {
    EXPECT_EQ(applescript_escape(c.in), c.out) << c.in;
  }
}

TEST(AppleScriptTexts, AreExact) {
  EXPECT_EQ(confirmation_script("Remove \"x\"?", "Log \\ out"),
            "button returned of (display dialog \"Remove \\\"x\\\"?\" with title \"tindrell\" buttons {\"Cancel\", "
            "\"Log \\\\ out\"} default button \"Cancel\")");
  EXPECT_EQ(alert_script("Update failed: \"disk\""),
            "display alert \"tindrell\" message \"Update failed: \\\"disk\\\"\" as warning");
  EXPECT_EQ(notification_script("Reconnected \u00b7 Z\u00fcrich, Switzerland"),
            "display notification \"Reconnected \u00b7 Z\u00fcrich, Switzerland\" with title \"tindrell\"");
}

// Records each run and answers from a script.
class FakeRunner final : public CommandRunner {
public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Call> calls;
  Result<CommandOutput> answer = CommandOutput{};

  Result<CommandOutput> run(const std::string &program, const std::vector<std::string> &args) override {
    calls.push_back({program, args});
    return answer;
  }
};

TEST(ConfirmDialog, TrueOnlyForTheUnescapedLabel) {
  struct Case {
    std::string name;
    Result<CommandOutput> answer;
    bool confirmed;
  };
  const std::string label = "Log \"out\"";
  for (const Case &c : {
           Case{"pressed", CommandOutput{0, "Log \"out\"\n", ""}, true},
           Case{"pressed with blanks", CommandOutput{0, " \tLog \"out\"\r\n", ""}, true},
           Case{"escaped echo", CommandOutput{0, "Log \\\"out\\\"\n", ""}, false},
           Case{"cancel", CommandOutput{1, "", "execution error: User canceled. (-128)"}, false},
           Case{"other button", CommandOutput{0, "Cancel\n", ""}, false},
           Case{"cannot start", Result<CommandOutput>(fail("osascript: No such file")), false},
       }) {
    FakeRunner runner;
    runner.answer = c.answer;
    EXPECT_EQ(confirm_dialog(runner, "Log out of this Mac?", label), c.confirmed) << c.name;
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].program, "osascript");
    EXPECT_THAT(runner.calls[0].args, ElementsAre("-e", confirmation_script("Log out of this Mac?", label)));
  }
}

TEST(ShowAlertAndNotification, RunTheirScriptsAndIgnoreFailures) {
  FakeRunner runner;
  runner.answer = CommandOutput{1, "", "boom"};
  show_alert(runner, "a \"b\"");
  show_notification(runner, "Connection lost: x");
  alert_thread_body(runner, "c");
  ASSERT_EQ(runner.calls.size(), 3u);
  EXPECT_THAT(runner.calls[0].args, ElementsAre("-e", alert_script("a \"b\"")));
  EXPECT_THAT(runner.calls[1].args, ElementsAre("-e", notification_script("Connection lost: x")));
  EXPECT_THAT(runner.calls[2].args, ElementsAre("-e", alert_script("c")));
}

TEST(RunOsascript, OutputIsLossyUtf8Trimmed) {
  FakeRunner runner;
  runner.answer = CommandOutput{0, "\n  caf\xC3\xA9 \xFF ok \xE2\x80\x83\n", ""};
  EXPECT_EQ(run_osascript(runner, "x"), std::optional<std::string>("caf\u00e9 \uFFFD ok"));
}

// The real process runner against a fake osascript placed first on PATH: it
// records its arguments and answers with the files "answer" and "status".
class FakeOsascriptTest : public ::testing::Test {
protected:
  FakeOsascriptTest() : path(ScopedEnv("PATH", dir.path().string() + ":/usr/bin:/bin")) {
    dir.write("osascript", "#!/bin/sh\n"
                           "here=$(dirname \"$0\")\n"
                           "printf '%s\\n' \"$#\" \"$@\" > \"$here/args\"\n"
                           "cat \"$here/answer\"\n"
                           "echo 'error output' >&2\n"
                           "exit \"$(cat \"$here/status\")\"\n");
    ::chmod((dir / "osascript").c_str(), 0755);
  }

  TempDir dir;
  ScopedEnv path;
  ProcessRunner runner;
};

TEST_F(FakeOsascriptTest, LabelWithAQuoteConfirms) {
  dir.write("answer", "Say \"yes\"\n");
  dir.write("status", "0");
  EXPECT_TRUE(confirm_dialog(runner, "Sure? $(touch /tmp/never)", "Say \"yes\""));
  std::string script = confirmation_script("Sure? $(touch /tmp/never)", "Say \"yes\"");
  EXPECT_EQ(dir.read("args"), "2\n-e\n" + script + "\n");
}

TEST_F(FakeOsascriptTest, NonZeroExitIsNoAnswer) {
  dir.write("answer", "Log out\n");
  dir.write("status", "1");
  EXPECT_EQ(run_osascript(runner, "anything"), std::nullopt);
  EXPECT_FALSE(confirm_dialog(runner, "m", "Log out"));
}

TEST_F(FakeOsascriptTest, MissingProgramIsNoAnswer) {
  ScopedEnv empty_path("PATH", (dir / "nowhere"));
  EXPECT_EQ(run_osascript(runner, "anything"), std::nullopt);
  EXPECT_FALSE(confirm_dialog(runner, "m", "OK"));
}

TEST(ProcessRunner, StatusAndTexts) {
  ProcessRunner runner;
  auto out = runner.run("sh", {"-c", "printf out; printf err >&2; exit 7"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (CommandOutput{7, "out", "err"}));
  auto killed = runner.run("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->exit_status, 128 + SIGTERM);
  auto missing = runner.run("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("/nonexistent/program"));
}

} // namespace
