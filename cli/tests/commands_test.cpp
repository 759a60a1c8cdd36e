/*
 * Runs whole command lines through the client against a scripted service and compares exit code,
 * both output streams and the requests the service received. A case with no scripted answers has
 * no service behind it, so a result other than exit code 3 there shows that the command finished
 * without needing one. Most expected tables come from calling render_status or status_json on the
 * same status that was scripted, which ties these tests to the client's wiring and not to the
 * layout.
 */
#include <gtest/gtest.h>

#include "commands.hpp"
#include "fake_service.hpp"
#include "harness.hpp"
#include "json_output.hpp"
#include "render.hpp"
#include "samples.hpp"
#include "service.hpp"
#include "tindrell/client.hpp"
#include "tindrell/os_error.hpp"

using namespace tindrell;
using namespace tindrell::cli;
using namespace tindrell::cli::testing;

namespace {

const std::string HINT = "Run `tindrell help` for usage.\n";

// What one run gave on both sides: the client's result and the requests that the service could
// parse.
struct Exchange {
  RunResult result;
  std::vector<Request> requests;
};

// Gives each run its own harness and service, so nothing carries over between cases. The number of
// answers is the number of connections served; with none, the socket path is set but nothing
// listens there.
Exchange run_against(const std::vector<std::string> &answers, const std::vector<std::string> &args) {
  Harness h;
  FakeService service(h.environment, answers);
  Exchange e;
  e.result = h.run(args);
  // Read after the run has ended, because requests() stops the service and waits for its thread;
  // asked for earlier, it would take the service away from the client.
  e.requests = service.requests();
  return e;
}

// The full error output when there is no service. The cause is ENOENT because a service without
// answers never creates its socket file, so connecting finds no such path.
std::string unreachable_text() {
  return "tindrell: daemon unreachable: " + os_error_text(ENOENT) +
         "\nThe tindrell network service is not running. Open tindrell.app to install it, or run:\n"
         "  sudo bash /Applications/tindrell.app/Contents/Resources/install-daemon.sh\n"
         "If the kill switch keeps internet blocked meanwhile: sudo tindrell unblock\n";
}

} // namespace

// Covers commands whose whole output is short enough to spell out, with the usage errors first.
// `status -h` is reported as an unknown command status because `-h` becomes a second word, which
// status does not take. Both `set lan maybe` and `set vpn maybe` complain about the value, so the
// value is checked before the name of the setting.
TEST(Commands, UsageAndShortCommands) {
  // A default status stands for a device with no account. With it `account` and `ls` fail with
  // code 1, while the JSON forms of account and locations succeed with null and an empty list, so
  // scripts get valid JSON either way.
  Status logged_out;
  const std::string status = status_answer(logged_in_status());
  struct Case {
    std::vector<std::string> args;
    // Left empty for commands that must end before any request; a case that did try to connect
    // would exit with 3 and fail on the code.
    std::vector<std::string> answers;
    int code;
    std::string out, err;
    std::vector<Request> requests;
  } cases[] = {
      {{"-x"}, {}, 2, "", "tindrell: unknown option -x\n" + HINT, {}},
      {{"status", "-h"}, {}, 2, "", "tindrell: unknown command status\n" + HINT, {}},
      {{"help", "me"}, {}, 2, "", "tindrell: unknown command help\n" + HINT, {}},
      {{"disconnect", "now"}, {}, 2, "", "tindrell: unknown command disconnect\n" + HINT, {}},
      {{"Status"}, {}, 2, "", "tindrell: unknown command Status\n" + HINT, {}},
      {{"-V"}, {}, 0, "tindrell 0.7.1\n", "", {}},
      {{"version", "--json"}, {}, 0, "tindrell 0.7.1\n", "", {}},
      {{"set", "lan"}, {}, 2, "", "tindrell: usage: tindrell set kill-switch|local-network on|off\n" + HINT, {}},
      {{"set", "lan", "on", "now"},
       {},
       2,
       "",
       "tindrell: usage: tindrell set kill-switch|local-network on|off\n" + HINT,
       {}},
      {{"set", "lan", "maybe"}, {}, 2, "", "tindrell: expected on or off, got maybe\n" + HINT, {}},
      {{"set", "vpn", "maybe"}, {}, 2, "", "tindrell: expected on or off, got maybe\n" + HINT, {}},
      {{"set", "vpn", "on"},
       {},
       2,
       "",
       "tindrell: unknown setting vpn (kill-switch, local-network, block-ads)\n" + HINT,
       {}},
      {{"logout"}, {status}, 0, "Logged out. This device was removed from the account.\n", "", {Request::Logout{}}},
      {{"logout", "--json"}, {status}, 0, "", "", {Request::Logout{}}},
      {{"account"}, {status}, 0, "Account •••• 4821 · 30 days left\n", "", {Request::Status{}}},
      {{"--json", "account"},
       {status},
       0,
       "{\n  \"hint\": \"4821\",\n  \"days_left\": 30,\n  \"active\": true\n}\n",
       "",
       {Request::Status{}}},
      {{"account", "--json"}, {status_answer(logged_out)}, 0, "null\n", "", {Request::Status{}}},
      {{"account"},
       {status_answer(logged_out)},
       1,
       "",
       "tindrell: Not logged in. Run `tindrell login`.\n",
       {Request::Status{}}},
      {{"ls"},
       {status_answer(logged_out)},
       1,
       "",
       "tindrell: Not logged in. Run `tindrell login`.\n",
       {Request::Status{}}},
      {{"locations", "--json"}, {status_answer(logged_out)}, 0, "[]\n", "", {Request::Status{}}},
      {{"status"},
       {error_answer("daemon state poisoned")},
       1,
       "",
       "tindrell: daemon state poisoned\n",
       {Request::Status{}}},
      {{"set", "block_ads", "0"},
       {error_answer("not logged in")},
       1,
       "",
       "tindrell: not logged in\n",
       {Request::SetBlockAds{false}}},
  };
  for (const auto &c : cases) {
    auto e = run_against(c.answers, c.args);
    // Labels a failure with the first two arguments, as the first alone would not tell the many
    // `set` cases apart.
    std::string name = c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(e.result.code, c.code) << name;
    EXPECT_EQ(e.result.out, c.out) << name;
    EXPECT_EQ(e.result.err, c.err) << name;
    // Compares the full list in order, so an extra request fails the case as much as a missing
    // one.
    EXPECT_EQ(e.requests, c.requests) << name;
  }
}

// An account without countries is not an error: the note and the automatic entry are both printed
// and the exit code stays 0.
TEST(Commands, EmptyLocationListStillOffersAutomatic) {
  Status s = logged_in_status();
  s.countries.clear();
  auto e = run_against({status_answer(s)}, {"countries"});
  EXPECT_EQ(e.result.code, 0);
  EXPECT_EQ(e.result.out, "No locations available on this account.\n* auto  Automatic (fastest)\n");
}

TEST(Commands, StatusAsTableOrJson) {
  Status s = connected_status();
  // No arguments at all must behave like `status`.
  for (auto args : {std::vector<std::string>{}, {"status"}}) {
    auto e = run_against({status_answer(s)}, args);
    EXPECT_EQ(e.result.code, 0);
    // The time is the default of the harness clock; the two must stay equal, since the table is
    // rendered for a given moment.
    EXPECT_EQ(e.result.out, render_status(s, false, 1'700'000'000));
  }
  // The flag works alone, after the command and before it, with the same output each time.
  for (auto args : {std::vector<std::string>{"--json"}, {"status", "--json"}, {"--json", "status"}}) {
    auto e = run_against({status_answer(s)}, args);
    EXPECT_EQ(e.result.code, 0);
    // Passes true for the second argument, where the watch loop passes false; the line feed is
    // added by the command and is not part of the JSON text.
    EXPECT_EQ(e.result.out, status_json(s, true) + "\n");
  }
}

// Help needs no service, and `--json` does not change it.
TEST(Commands, HelpIsPrintedWhole) {
  for (auto args : {std::vector<std::string>{"help"}, {"-h"}, {"--help", "--json"}}) {
    auto e = run_against({}, args);
    EXPECT_EQ(e.result.code, 0);
    // HELP_TEXT carries no final line feed, so the program has to add one.
    EXPECT_EQ(e.result.out, std::string(HELP_TEXT) + "\n");
  }
  std::string help = HELP_TEXT;
  // Counts the line feeds inside the text, so 25 of them mean 26 lines. Adding or removing a help
  // line means changing this number too.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 25);
  EXPECT_TRUE(help.starts_with("tindrell: WireGuard VPN, no logs.\n\nUsage: tindrell <command> [options]\n"));
  EXPECT_TRUE(help.ends_with("\n\nExit codes: 0 ok, 1 failed, 2 bad usage, 3 network service not running."));
}

// Each setting has three spellings, and each spelling must lead to the same request type. Between
// them the cases also use all the accepted pairs of values: on and off, true and false, yes and
// no, 1 and 0.
TEST(Commands, SettingsAndTheirSpellings) {
  struct Case {
    std::string setting, value;
    Request request;
  } cases[] = {
      {"kill-switch", "on", Request::SetKillSwitch{true}},
      {"killswitch", "off", Request::SetKillSwitch{false}},
      {"kill_switch", "true", Request::SetKillSwitch{true}},
      {"local-network", "false", Request::SetLocalNetwork{false}},
      {"lan", "yes", Request::SetLocalNetwork{true}},
      {"local_network", "no", Request::SetLocalNetwork{false}},
      {"block-ads", "1", Request::SetBlockAds{true}},
      {"adblock", "0", Request::SetBlockAds{false}},
      {"block_ads", "on", Request::SetBlockAds{true}},
  };
  const Status s = logged_in_status();
  for (const auto &c : cases) {
    auto e = run_against({status_answer(s)}, {"set", c.setting, c.value});
    EXPECT_EQ(e.result.code, 0) << c.setting;
    EXPECT_EQ(e.requests, std::vector<Request>{c.request}) << c.setting;
    // The service answers a change with a status, and the client prints that answer as a table
    // without asking again.
    EXPECT_EQ(e.result.out, render_status(s, false, 1'700'000'000)) << c.setting;
  }
  // Values are matched with their case, and near misses are refused. Code 2 with no service
  // running shows that nothing was sent.
  for (const char *word : {"On", "ON", "y", "enable", ""}) {
    auto e = run_against({}, {"set", "lan", word});
    EXPECT_EQ(e.result.code, 2) << word;
  }
}

TEST(Commands, ServiceDownExitsThreeWithTheHints) {
  // Each entry has to be valid enough to reach the service. The login number has its 16 digits for
  // that reason, since a shorter one would stop earlier with code 2.
  std::vector<std::vector<std::string>> commands = {
      {},
      {"status"},
      {"status", "-w"},
      {"connect"},
      {"connect", "se"},
      {"disconnect"},
      {"locations"},
      {"login", "1234123412341234"},
      {"logout"},
      {"account"},
      {"set", "lan", "on"},
      {"--json"},
  };
  for (const auto &args : commands) {
    auto e = run_against({}, args);
    EXPECT_EQ(e.result.code, 3) << (args.empty() ? "" : args[0]);
    // A connect without a location word says it is connecting before it asks.
    bool plain_connect = args == std::vector<std::string>{"connect"};
    // The hints are the same text for each command, JSON mode included, and go to the error
    // stream, so a script reading the output gets nothing.
    EXPECT_EQ(e.result.err, (plain_connect ? "Connecting…\n" : "") + unreachable_text());
    EXPECT_EQ(e.result.out, "");
  }
  for (const char *word : {"version", "help"})
    EXPECT_EQ(run_against({}, {word}).result.code, 0);
}

// Calls exchange_failure_error directly, which lets it cover a timeout without waiting for one.
// Each message starts with the failure's own text and ends with the unblock hint.
TEST(Commands, AFailedExchangeSaysWhatHappenedAndExitsThree) {
  using Kind = ExchangeFailure::Kind;
  // Drops the leading program name, which is not part of the error's message. The final line feed
  // is cut off in the table below for the same reason.
  const std::string down = unreachable_text().substr(std::string("tindrell: ").size());
  // Starts with a line feed so that it can be appended as the last line. The unreachable case does
  // not append it, because its text already ends with this hint.
  const std::string unblock = "\nIf the kill switch keeps internet blocked meanwhile: sudo tindrell unblock";
  struct Case {
    ExchangeFailure failure;
    std::string message;
  } cases[] = {
      {{Kind::unreachable, "daemon unreachable: " + os_error_text(ENOENT)}, down.substr(0, down.size() - 1)},
      {{Kind::timed_out, os_error_text(EAGAIN)},
       os_error_text(EAGAIN) +
           "\nThe tindrell network service is running but did not answer in time; it may be busy "
           "with a slow connect. Try again in a moment." +
           unblock},
      {{Kind::no_answer, "EOF while parsing a value at line 1 column 0"},
       "EOF while parsing a value at line 1 column 0\nThe tindrell network service closed the connection without "
       "answering; it may be short of resources. Try again in a moment." +
           unblock},
      {{Kind::unreadable, "stream did not contain valid UTF-8"},
       "stream did not contain valid UTF-8\nThe tindrell network service's answer could not be read; this client "
       "and the service may be different versions." +
           unblock},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.failure.text);
    CliError error = exchange_failure_error(c.failure);
    EXPECT_EQ(error.kind, CliError::Kind::ServiceDown);
    EXPECT_EQ(error.message, c.message);
  }
}

// The program against services whose exchange breaks: scripts see exit code
// 3, and the user reads what happened first and the way out last.
TEST(Commands, ABrokenExchangeExitsThreeWithTheUnblockHintLast) {
  struct Case {
    const char *what;
    // Sent by the service as it stands plus a line feed, so it need not be a valid response; the
    // marker constant sends nothing at all.
    std::string answer;
    std::string first_line;
  } cases[] = {
      {"closes without answering", CLOSE_WITHOUT_ANSWER, "EOF while parsing a value at line 1 column 0"},
      {"answers garbage", "garbage", "expected value at line 1 column 1"},
      {"answers bytes that are not UTF-8", "\xff\xfe", "stream did not contain valid UTF-8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto e = run_against({c.answer}, {"status"});
    EXPECT_EQ(e.result.code, 3);
    // The line feed is part of the comparison, so the first line must match whole. The advice
    // between the first and last line is left to the test above.
    EXPECT_TRUE(e.result.err.starts_with("tindrell: " + c.first_line + "\n")) << e.result.err;
    EXPECT_TRUE(
        e.result.err.ends_with("\nIf the kill switch keeps internet blocked meanwhile: sudo tindrell unblock\n"))
        << e.result.err;
    EXPECT_EQ(e.result.out, "");
  }
}

TEST(Commands, ServiceErrorTextIsMadeSafeOnATerminal) {
  Harness h;
  // The text holds an escape and a bell character, which could drive a terminal, and a line feed.
  // The first two must come out as U+FFFD, while the line feed stays and still breaks the line.
  FakeService service(h.environment, {error_answer("bad\x1b]2;x\x07 news\nsecond line")});
  // Marks the error stream as a terminal. The streams are string buffers here, so this set alone
  // decides what the client takes for one.
  h.terminal.terminals = {2};
  auto r = h.run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tindrell: bad\uFFFD]2;x\uFFFD news\nsecond line\n");
}

// Colour needs both a terminal and an environment without NO_COLOR; once the variable is set,
// neither of the tried values brings the colour back.
TEST(Commands, ColourOnlyOnATerminalWithoutNoColor) {
  Status s = connected_status();
  struct Case {
    bool terminal;
    // With nullopt the variable is left out of the environment altogether.
    std::optional<std::string> no_color;
    bool coloured;
  } cases[] = {{false, std::nullopt, false}, {true, std::nullopt, true}, {true, "", false}, {true, "1", false}};
  for (const auto &c : cases) {
    Harness h;
    FakeService service(h.environment, {status_answer(s)});
    // Descriptor 1 is the standard output, which is where the table goes.
    if (c.terminal) h.terminal.terminals = {1};
    if (c.no_color) h.environment.values["NO_COLOR"] = *c.no_color;
    auto r = h.run({});
    EXPECT_EQ(r.out, render_status(s, c.coloured, h.clock.now));
  }
}
