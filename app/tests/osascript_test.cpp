/*
 * Checks the AppleScript texts the app builds and what it makes of osascript's answers. The first
 * tests compare the texts exactly, then a scripted runner supplies exit codes and output to the
 * dialog, alert and notification calls. After that the same calls go through the real process
 * runner to a shell script named osascript, placed first on PATH. The last test covers the wrapper
 * that passes program runs through until it is told to end, and refuses them from then on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <sys/stat.h>

#include "core/osascript.hpp"
#include "core/quitting_runner.hpp"
#include "temp_dir.hpp"
#include "tindrell/testing/scripted_runner.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::testing;
using ::testing::ElementsAre;
using tindrell::testing::exited;

namespace {

// The backslash has to be escaped before the quote. Input \" becomes \\\" that way; in the other
// order the backslash added for the quote would be doubled as well. Line breaks, tabs and
// non-ASCII text pass unchanged.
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

// The label appears escaped inside the script, and Cancel is the default button, so pressing
// Return does not confirm.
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
class FakeRunner final : public tindrell::testing::ScriptedRunner {
public:
  // Given to every run until a test replaces it.
  Answer reply = ProgramResult{};

private:
  Answer on_run(const ProgramSpec &) override { return reply; }
};

// The label is escaped only in the script; osascript prints it plain. The comparison is therefore
// with the plain label, after blanks and line ends are trimmed, and an output that still holds the
// backslashes does not confirm.
TEST(ConfirmDialog, TrueOnlyForTheUnescapedLabel) {
  struct Case {
    std::string name;
    FakeRunner::Answer answer;
    bool confirmed;
  };
  const std::string label = "Log \"out\"";
  for (const Case &c : {
           Case{"pressed", exited(0, "Log \"out\"\n"), true},
           Case{"pressed with blanks", exited(0, " \tLog \"out\"\r\n"), true},
           Case{"escaped echo", exited(0, "Log \\\"out\\\"\n"), false},
           Case{"cancel", exited(1, "", "execution error: User canceled. (-128)"), false},
           Case{"other button", exited(0, "Cancel\n"), false},
           Case{"cannot start", ProgramFailure{ProgramFailure::Step::start, ENOENT}, false},
       }) {
    // A new runner for each case, so exactly one recorded call is expected.
    FakeRunner runner;
    runner.reply = c.answer;
    EXPECT_EQ(confirm_dialog(runner, "Log out of this Mac?", label), c.confirmed) << c.name;
    auto calls = runner.specs();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "osascript");
    EXPECT_THAT(calls[0].args, ElementsAre("-e", confirmation_script("Log out of this Mac?", label)));
  }
}

// Each run exits with 1, and the next call still goes ahead. The thread body sends the same script
// as a direct alert.
TEST(ShowAlertAndNotification, RunTheirScriptsAndIgnoreFailures) {
  FakeRunner runner;
  runner.reply = exited(1, "", "boom");
  show_alert(runner, "a \"b\"");
  show_notification(runner, "Connection lost: x");
  alert_thread_body(runner, "c");
  auto calls = runner.specs();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0].args, ElementsAre("-e", alert_script("a \"b\"")));
  EXPECT_THAT(calls[1].args, ElementsAre("-e", notification_script("Connection lost: x")));
  EXPECT_THAT(calls[2].args, ElementsAre("-e", alert_script("c")));
}

// The two-byte sequence C3 A9 is kept, while the lone FF becomes U+FFFD. E2 80 83 is U+2003, a
// wide space, so trimming has to cover Unicode blanks and not just the ASCII ones.
TEST(RunOsascript, OutputIsLossyUtf8Trimmed) {
  FakeRunner runner;
  runner.reply = exited(0, "\n  caf\xC3\xA9 \xFF ok \xE2\x80\x83\n");
  EXPECT_EQ(run_osascript(runner, "x"), std::optional<std::string>("caf\u00e9 \uFFFD ok"));
}

// The app's real runner against a fake osascript placed first on PATH: it
// records its arguments and answers with the files "answer" and "status".
class FakeOsascriptTest : public ::testing::Test {
protected:
  // The system folders stay on PATH because the fake needs cat and dirname. Its execute bit is set
  // separately, since the written file is not executable by itself.
  FakeOsascriptTest() : path(ScopedEnv("PATH", dir.path().string() + ":/usr/bin:/bin")) {
    dir.write("osascript", "#!/bin/sh\n"
                           "here=$(dirname \"$0\")\n"
                           "printf '%s\\n' \"$#\" \"$@\" > \"$here/args\"\n"
                           "cat \"$here/answer\"\n"
                           "echo 'error output' >&2\n"
                           "exit \"$(cat \"$here/status\")\"\n");
    ::chmod((dir / "osascript").c_str(), 0755);
  }

  // The folder is declared first: PATH is built from it and, as members are destroyed in reverse,
  // PATH is restored before the folder is removed.
  TempDir dir;
  ScopedEnv path;
  SystemProgramRunner system;
  QuittingRunner runner{system};
};

TEST_F(FakeOsascriptTest, LabelWithAQuoteConfirms) {
  dir.write("answer", "Say \"yes\"\n");
  dir.write("status", "0");
  EXPECT_TRUE(confirm_dialog(runner, "Sure? $(touch /tmp/never)", "Say \"yes\""));
  std::string script = confirmation_script("Sure? $(touch /tmp/never)", "Say \"yes\"");
  // The first line is the argument count, so the whole script arrived as one argument. The $(touch
  // ...) in it is still plain text, which shows that no shell expanded it.
  EXPECT_EQ(dir.read("args"), "2\n-e\n" + script + "\n");
}

// The output is the right label, so only the exit status can make the answer no.
TEST_F(FakeOsascriptTest, NonZeroExitIsNoAnswer) {
  dir.write("answer", "Log out\n");
  dir.write("status", "1");
  EXPECT_EQ(run_osascript(runner, "anything"), std::nullopt);
  EXPECT_FALSE(confirm_dialog(runner, "m", "Log out"));
}

TEST_F(FakeOsascriptTest, MissingProgramIsNoAnswer) {
  // Overrides the fixture's PATH until the end of this test, so that neither the fake nor a real
  // osascript is found.
  ScopedEnv empty_path("PATH", (dir / "nowhere"));
  EXPECT_EQ(run_osascript(runner, "anything"), std::nullopt);
  EXPECT_FALSE(confirm_dialog(runner, "m", "OK"));
}

// Until the app quits its runner hands every outcome through as it came, the
// caller's own start notice included; after, nothing starts.
TEST(QuittingRunner, PassesOutcomesThroughAndStartsNothingOnceEnding) {
  SystemProgramRunner system;
  QuittingRunner runner(system);
  int told = 0;
  ProgramSpec exits{"sh", {"-c", "printf out; printf err >&2; exit 7"}};
  exits.started = [&told](int pid) { told = pid; };
  auto out = runner.run(exits);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 7);
  EXPECT_EQ(out->signal, 0);
  EXPECT_EQ(out->out, "out");
  EXPECT_EQ(out->err, "err");
  EXPECT_GT(told, 0);
  // Death by a signal is still a result, carrying the signal number; only a program that could not
  // be started is a failure.
  auto killed = runner.run(ProgramSpec{"sh", {"-c", "kill -TERM $$"}});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGTERM);
  auto missing = runner.run(ProgramSpec{"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ProgramFailure{ProgramFailure::Step::start, ENOENT}));

  runner.end_all();
  // This runner only records. It stands behind a wrapper that is ended before its first use, while
  // the other wrapper is ended after several runs.
  tindrell::testing::ScriptedRunner never;
  QuittingRunner ended(never);
  ended.end_all();
  for (QuittingRunner *r : {&runner, &ended}) {
    auto late = r->run(ProgramSpec{"true"});
    ASSERT_FALSE(late);
    // ECANCELED tells a refusal from a program that is missing, which gives ENOENT.
    EXPECT_EQ(late.error(), (ProgramFailure{ProgramFailure::Step::start, ECANCELED}));
    auto started = r->start("true", {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), (ProgramFailure{ProgramFailure::Step::start, ECANCELED}));
  }
  // Nothing was recorded, so the refusal happens before the wrapped runner is reached.
  EXPECT_TRUE(never.lines().empty());
  EXPECT_TRUE(never.started().empty());
}

} // namespace
