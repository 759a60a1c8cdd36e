#include <gtest/gtest.h>

#include <csignal>

#include "fake_macos.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/spawn_runner.hpp"

using namespace tindrell;
using namespace tindrell::tunnel;

namespace {

CommandOutcome sh(const std::string &script, std::optional<std::string> input = std::nullopt) {
  SpawnRunner runner;
  return runner.run(Command{"sh", {"-c", script}, std::move(input), false});
}

TEST(SpawnRunner, CapturesBothStreamsAndStatus) {
  auto o = sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(o.failure, CommandOutcome::Failure::none);
  EXPECT_EQ(o.out, "out");
  EXPECT_EQ(o.err, "err");
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_EQ(o.signal, 0);

  auto killed = sh("kill -TERM $$");
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_FALSE(killed.succeeded());
}

TEST(SpawnRunner, StandardInputIsNullUnlessFed) {
  // `cat` on an inherited terminal or pipe would wait for ever.
  auto o = sh("cat; echo done");
  EXPECT_EQ(o.out, "done\n");

  // Large input and large output at once must not stall either side.
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000)
    big[i] = '\n';
  auto echoed = sh("cat; cat /dev/null >&2", big);
  EXPECT_TRUE(echoed.succeeded());
  EXPECT_EQ(echoed.out, big);
}

TEST(SpawnRunner, InputToAProgramThatDoesNotReadFailsWithoutKillingUs) {
  auto o = sh("exit 0", std::string(1 << 20, 'x'));
  EXPECT_EQ(o.failure, CommandOutcome::Failure::input);
  EXPECT_EQ(o.error, "Broken pipe (os error 32)");
  // No SIGPIPE is left pending for this thread either.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(SpawnRunner, ArgumentsReachTheProgramUnchanged) {
  SpawnRunner runner;
  auto o = runner.run(Command{"printf", {"%s|", "a b", "$(id)", "*", "; rm -rf /", ""}, std::nullopt, false});
  EXPECT_EQ(o.out, "a b|$(id)|*|; rm -rf /||");
}

TEST(RunCommand, Texts) {
  SpawnRunner runner;
  auto missing = run_command(runner, "tindrell-no-such-program", {"-x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "tindrell-no-such-program: No such file or directory (os error 2)");
  run_quiet(runner, "tindrell-no-such-program", {}); // nothing to see, nothing thrown

  auto failed = run_command(runner, "sh", {"-c", "printf '  \\n bad \\377 thing \\n\\t' >&2; exit 1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sh -c printf '  \\n bad \\377 thing \\n\\t' >&2; exit 1: bad \xEF\xBF\xBD thing");

  auto ok = run_command(runner, "sh", {"-c", "printf ' out \\377\\n'"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, " out \xEF\xBF\xBD\n"); // not trimmed
}

TEST(FakeMacosKit, RecordsCallsInputAndAnswers) {
  fakes::FakeMacos fake;
  fake.answer({"networksetup", "-getdnsservers", "USB 10/100 LAN"}, "1.1.1.1\n");
  fake.answer({"route", "-n", "get", "-inet", "default"}, "first\n", "", 0, 1);
  fake.answer({"route", "-n", "get", "-inet", "default"}, "", "later\n", 7);
  fake.answer({"ping"}, "", "ping: cannot resolve\n", 68);
  SpawnRunner runner;
  EXPECT_EQ(*run_command(runner, "networksetup", {"-getdnsservers", "USB 10/100 LAN"}), "1.1.1.1\n");
  EXPECT_EQ(*run_command(runner, "route", {"-n", "get", "-inet", "default"}), "first\n");
  EXPECT_EQ(run_command(runner, "route", {"-n", "get", "-inet", "default"}).error(),
            "route -n get -inet default: later");
  EXPECT_EQ(run_command(runner, "ping", {"-c", "2", "x"}).error(), "ping -c 2 x: ping: cannot resolve");
  EXPECT_EQ(*run_command(runner, "ifconfig", {"utun10", "up"}), ""); // unanswered: silent success
  auto o = runner.run(Command{"pfctl", {"-a", "com.apple/tindrell", "-f", "-"}, "rules\n", false});
  EXPECT_TRUE(o.succeeded());
  run_quiet(runner, "killall", {"-HUP", "mDNSResponder"});

  using Argv = std::vector<std::string>;
  EXPECT_EQ(fake.calls(), (std::vector<Argv>{{"networksetup", "-getdnsservers", "USB 10/100 LAN"},
                                             {"route", "-n", "get", "-inet", "default"},
                                             {"route", "-n", "get", "-inet", "default"},
                                             {"ping", "-c", "2", "x"},
                                             {"ifconfig", "utun10", "up"},
                                             {"pfctl", "-a", "com.apple/tindrell", "-f", "-"},
                                             {"killall", "-HUP", "mDNSResponder"}}));
  EXPECT_EQ(fake.input_of(5), "rules\n");
}

} // namespace
