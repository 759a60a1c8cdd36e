#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "fake_macos.hpp"
#include "platform/unique_fd.hpp"
#include "tindrell/os_error.hpp"
#include "tindrell/program_runner.hpp"
#include "tindrell/testing/scripted_runner.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/dns.hpp"
#include "tunnel/kill_switch.hpp"
#include "tunnel/routes.hpp"

using namespace tindrell;
using namespace tindrell::tunnel;

namespace {

Result<ProgramResult, ProgramFailure> sh(const std::string &script, std::optional<std::string> input = std::nullopt) {
  SystemProgramRunner runner;
  return runner.run(tool_spec("sh", {"-c", script}, std::move(input)));
}

TEST(SystemProgramRunner, InputToAProgramThatDoesNotReadFailsWithoutKillingUs) {
  auto o = sh("exit 0", std::string(1 << 20, 'x'));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().step, ProgramFailure::Step::input);
  EXPECT_EQ(os_error_text(o.error().err), "Broken pipe (os error 32)");
  // No SIGPIPE is left pending for this thread either.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// The HTTP client opens its sockets without close-on-exec; a connection it
// holds to the control plane must not reach `route`, `pfctl` or `ping`.
TEST(SystemProgramRunner, AProgramSeesOnlyTheStandardDescriptorsWhileAConnectionIsOpen) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), size), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &size), 0);
  platform::UniqueFd connection(::socket(AF_INET, SOCK_STREAM, 0)); // as the HTTP client makes it
  ASSERT_TRUE(connection);
  ASSERT_EQ(::connect(connection.get(), reinterpret_cast<sockaddr *>(&address), size), 0);

  SystemProgramRunner runner;
  auto seen = run_command(runner, "sh", {"-c", "ls /proc/$$/fd"});
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, "0\n1\n2\n");
}

TEST(RunCommand, Texts) {
  SystemProgramRunner runner;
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

// A tool that hangs is killed at its limit and fails its step with a text
// that names it and the limit; the caller does not wait for the tool's own
// end, nor for a child of the tool that keeps its output open.
TEST(RunCommand, AToolStillRunningAtItsLimitIsKilledAndFailsItsStep) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::milliseconds limit;
    std::string text;
  } cases[] = {
      {300ms, "networksetup -getdnsservers Wi-Fi: timed out after 300 ms"},
      {1000ms, "networksetup -getdnsservers Wi-Fi: timed out after 1 s"},
  };
  fakes::FakeMacos fake;
  fake.delay({"networksetup"}, 5);
  SystemProgramRunner runner;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const auto started = std::chrono::steady_clock::now();
    auto done = run_command(runner, "networksetup", {"-getdnsservers", "Wi-Fi"}, c.limit);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.text);
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, c.limit + 2s);
  }
  // A quiet step is bounded the same way; it only says nothing.
  const auto started = std::chrono::steady_clock::now();
  fake.delay({"route"}, 30);
  ProgramSpec quiet = tool_spec("route", {"-q", "-n", "delete", "-inet", "192.0.2.1"}, std::nullopt, 300ms);
  auto o = runner.run(quiet);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// Every tool the service starts, through whichever operation, runs under a
// time limit: the default, or the longer one of a tool known to be slow.
TEST(ToolSpec, EveryToolTheServiceStartsIsBounded) {
  using namespace std::chrono_literals;
  tindrell::testing::ScriptedRunner runner;
  (void)run_command(runner, "ifconfig", {"utun10", "up"});
  run_quiet(runner, "killall", {"-HUP", "mDNSResponder"});
  (void)default_route(runner);
  (void)host_routes(runner, "utun10", "192.0.2.1", "inet");
  (void)remove_bypass_routes(runner, "utun10", "192.0.2.1");
  (void)set_dns_servers(runner, {{"Wi-Fi", {"192.0.2.53"}}});
  flush_dns_cache(runner);
  (void)write_block_rules(runner, std::string("utun10"), {{"192.0.2.1", {51820}}}, false);
  release_pf_token(runner, std::string("42"));
  ASSERT_GE(runner.specs().size(), 9u);
  for (const ProgramSpec &spec : runner.specs()) {
    SCOPED_TRACE(command_line(spec.program, spec.args));
    ASSERT_TRUE(spec.time_limit.has_value());
    EXPECT_EQ(*spec.time_limit, spec.program == "networksetup" ? 20s : 10s);
  }
  EXPECT_EQ(tool_spec("ping", {"-c", "2"}, std::nullopt, 3s).time_limit, 3s); // a caller's own limit wins
  EXPECT_EQ(duration_text(20s), "20 s");
  EXPECT_EQ(duration_text(1500ms), "1500 ms");
}

TEST(FakeMacosKit, RecordsCallsInputAndAnswers) {
  fakes::FakeMacos fake;
  fake.answer({"networksetup", "-getdnsservers", "USB 10/100 LAN"}, "1.1.1.1\n");
  fake.answer({"route", "-n", "get", "-inet", "default"}, "first\n", "", 0, 1);
  fake.answer({"route", "-n", "get", "-inet", "default"}, "", "later\n", 7);
  fake.answer({"ping"}, "", "ping: cannot resolve\n", 68);
  SystemProgramRunner runner;
  EXPECT_EQ(*run_command(runner, "networksetup", {"-getdnsservers", "USB 10/100 LAN"}), "1.1.1.1\n");
  EXPECT_EQ(*run_command(runner, "route", {"-n", "get", "-inet", "default"}), "first\n");
  EXPECT_EQ(run_command(runner, "route", {"-n", "get", "-inet", "default"}).error(),
            "route -n get -inet default: later");
  EXPECT_EQ(run_command(runner, "ping", {"-c", "2", "x"}).error(), "ping -c 2 x: ping: cannot resolve");
  EXPECT_EQ(*run_command(runner, "ifconfig", {"utun10", "up"}), ""); // unanswered: silent success
  auto o = runner.run(tool_spec("pfctl", {"-a", "com.apple/tindrell", "-f", "-"}, "rules\n"));
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->succeeded());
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
