#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fake_macos.hpp"
#include "platform/unique_fd.hpp"
#include "tindrell/os_error.hpp"
#include "tindrell/program_runner.hpp"
#include "tunnel/commands.hpp"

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
