/*
 * Checks how the pf rules that guard a tunnel are written as text, loaded through pfctl and taken
 * away again. The text is compared whole because order is part of its meaning: each rule is quick,
 * so the first match decides. Most tests run commands through SystemProgramRunner against
 * FakeMacos, which records each argument list and the input fed to it; ScriptedRunner takes over
 * where starting, feeding or waiting for pfctl has to fail. Loading comes before enabling, and the
 * token that enabling yields is what a later release hands back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "fake_macos.hpp"
#include "macos_output.hpp"
#include "tindrell/program_runner.hpp"
#include "tindrell/testing/scripted_runner.hpp"
#include "tunnel/pf_rules.hpp"

using namespace tindrell;
using namespace tindrell::tunnel;
namespace macos = tindrell::fakes::macos;
using Argv = std::vector<std::string>;

namespace {

// The final "-" makes pfctl read the rules from standard input, so the tests find the rule text in
// input_of() and not in the arguments.
const Argv LOAD = {"pfctl", "-a", "com.apple/tindrell", "-f", "-"};
// -E enables pf and takes a counted reference, named by the token it prints; -X with that token
// gives the reference back.
const Argv ENABLE = {"pfctl", "-E"};
// With -a the flush empties this anchor alone and leaves the rest of pf's rules loaded.
const Argv FLUSH = {"pfctl", "-a", "com.apple/tindrell", "-F", "all"};

// Stands first in each expected text, since the closing block would otherwise drop loopback
// traffic too.
const char *LOOPBACK = "pass out quick on lo0 all\n";
// DHCP reaches the link's broadcast address and servers on private and
// link-local addresses, never any host.
const char *DHCP = "pass out quick inet proto udp from any port 68 to { 255.255.255.255, 10.0.0.0/8, "
                   "172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } port 67\n"
                   "pass out quick inet6 proto udp from any port 546 to { ff02::1:2, fe80::/10 } port 547\n"
                   "pass out quick inet6 proto icmp6 all icmp6-type { neighbrsol, neighbradv, routersol }\n";
// The local network, but never a resolver or the relay's inner range outside
// the tunnel.
const char *LOCAL = "block drop out quick proto { tcp, udp } from any to any port 53\n"
                    "block drop out quick inet from any to 10.64.0.0/10\n"
                    "pass out quick inet from any to { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
                    "224.0.0.0/4 }\n"
                    "pass out quick inet6 from any to { fe80::/10, ff00::/8 }\n";
// Has to come last: it matches all outbound traffic and is quick, so no outbound rule after it
// would be reached.
const char *BLOCK = "block drop out quick all\n";

// The expected order is loopback, the tunnel's interface if there is one, one rule per relay in
// the order given, DHCP, the local network if allowed, then the block. Relays stand ahead of the
// local rules, so a relay on port 53 passes before the block on resolvers is reached.
TEST(BlockRules, Table) {
  struct Case {
    const char *name;
    // Unset for the start-up block, which has no tunnel yet and so gets no rule passing a utun
    // interface.
    std::optional<std::string> interface;
    std::vector<RelayPass> relays;
    bool local;
    std::string expected;
  } cases[] = {
      {"start-up block, one relay",
       std::nullopt,
       {{"192.0.2.1", {443, 53}}},
       false,
       std::string(LOOPBACK) + "pass out quick inet proto udp from any to 192.0.2.1 port { 443, 53 } user root\n" +
           DHCP + BLOCK},
      {"tunnel, local network",
       "utun10",
       {{"192.0.2.1", {51820}}, {"198.51.100.2", {51820}}},
       true,
       std::string(LOOPBACK) + "pass out quick on utun10 all\n" +
           "pass out quick inet proto udp from any to 192.0.2.1 port { 51820 } user root\n" +
           "pass out quick inet proto udp from any to 198.51.100.2 port { 51820 } user root\n" + DHCP + LOCAL + BLOCK},
      {"start-up block, each relay with its own ports",
       std::nullopt,
       {{"192.0.2.1", {51820, 443, 53}}, {"192.0.2.2", {443, 53}}},
       false,
       std::string(LOOPBACK) +
           "pass out quick inet proto udp from any to 192.0.2.1 port { 51820, 443, 53 } user root\n" +
           "pass out quick inet proto udp from any to 192.0.2.2 port { 443, 53 } user root\n" + DHCP + BLOCK},
      {"no relays", "utun11", {}, false, std::string(LOOPBACK) + "pass out quick on utun11 all\n" + DHCP + BLOCK},
  };
  for (const Case &c : cases) {
    auto text = block_rules_text(c.interface, c.relays, c.local);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.expected) << c.name;
  }
  // Spliced in unchecked, this address would close the port list, add a rule passing everything
  // and comment out the rest of its line. No text may come back, only the error.
  auto bad = block_rules_text(std::nullopt, {{"192.0.2.1 port 1 }\npass out all #", {443}}}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid relay address: 192.0.2.1 port 1 }\npass out all #");
}

// A token line has to begin with "Token :" at its very start, and the first such line wins,
// trimmed: 42 and not 43. In the fourth input the first line is indented and the second lacks the
// space before its colon, so neither counts.
TEST(PfToken, Parsing) {
  EXPECT_EQ(parse_pf_token(macos::PFCTL_ENABLE_STDERR), "6055484013722148793");
  EXPECT_EQ(parse_pf_token("Token :   42  \r\nToken : 43\n"), "42");
  EXPECT_EQ(parse_pf_token(macos::PFCTL_ALREADY_ENABLED_STDERR), std::nullopt);
  EXPECT_EQ(parse_pf_token(" Token : 42\nToken: 43\n"), std::nullopt);
  EXPECT_EQ(parse_pf_token(""), std::nullopt);
}

TEST(WriteBlockRules, LoadsThenEnablesAndKeepsTheToken) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  fake.answer(ENABLE, "", macos::PFCTL_ENABLE_STDERR);
  auto token = write_block_rules(runner, "utun10", {{"192.0.2.1", {51820}}}, false);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, "6055484013722148793");
  EXPECT_EQ(fake.calls(), (std::vector<Argv>{LOAD, ENABLE}));
  EXPECT_EQ(fake.input_of(0), *block_rules_text("utun10", {{"192.0.2.1", {51820}}}, false));

  // Already enabled, exit status ignored: success without a token.
  fake.answer(ENABLE, "", macos::PFCTL_ALREADY_ENABLED_STDERR, 1);
  auto none = write_startup_block(runner, {{"192.0.2.1", {443, 53}}}, true);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  // Calls are numbered across both writes: 0 and 1 are the first load and enable, so the second
  // load is 2.
  EXPECT_EQ(fake.input_of(2), *block_rules_text(std::nullopt, {{"192.0.2.1", {443, 53}}}, true));
}

// A refused load ends the write before pfctl -E, so no reference is taken that someone would have
// to give back.
TEST(WriteBlockRules, RefusedRulesRunNoEnable) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  fake.answer(LOAD, "", "stdin:3: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n", 1);
  auto r = write_block_rules(runner, "utun10", {{"192.0.2.1", {51820}}}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pfctl: stdin:3: syntax error\npfctl: Syntax error in config file: pf rules not loaded");
  EXPECT_EQ(fake.calls(), (std::vector<Argv>{LOAD}));

  // A host name is refused while the text is being built, so the count stays at the one load from
  // above.
  auto bad = write_block_rules(runner, "utun10", {{"relay.example", {51820}}}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(fake.calls().size(), 1u);
}

// Stands in for a system where starting or feeding pfctl fails.
TEST(WriteBlockRules, StartFeedAndWaitFailures) {
  using Step = ProgramFailure::Step;
  using Answer = tindrell::testing::ScriptedRunner::Answer;
  // The scripted runner looks answers up by the whole command line, so the key is built from LOAD
  // and cannot drift from it.
  const std::string load = command_line(LOAD[0], {LOAD.begin() + 1, LOAD.end()});
  ProgramResult hung; // killed at its time limit
  // Both the timeout and the signal are set, as after a kill at the limit; the message has to
  // report the timeout.
  hung.timed_out = true;
  hung.signal = SIGKILL;
  struct Case {
    Answer load;
    std::optional<Answer> enable;
    std::string expected;
  } cases[] = {
      {ProgramFailure{Step::start, ENOENT}, std::nullopt, "pfctl: No such file or directory (os error 2)"},
      {ProgramFailure{Step::input, EPIPE}, std::nullopt, "Broken pipe (os error 32)"},
      {ProgramFailure{Step::wait, ECHILD}, std::nullopt, "No child processes (os error 10)"},
      {ProgramResult{}, ProgramFailure{Step::start, EACCES}, "pfctl: Permission denied (os error 13)"},
      {hung, std::nullopt, "pfctl: timed out after 10 s"},
  };
  for (const Case &c : cases) {
    tindrell::testing::ScriptedRunner runner;
    runner.answer(load, c.load);
    if (c.enable) runner.answer("pfctl -E", *c.enable);
    auto r = write_block_rules(runner, std::nullopt, {}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    // A failed load leaves one command run. Only the case whose load succeeds gets as far as pfctl
    // -E, where failing to start is an error although a bad exit status is not.
    EXPECT_EQ(runner.lines().size(), c.enable ? 2u : 1u);
  }
}

// Of the five releases only the numeric token runs a command; the missing, option-like, spaced and
// empty ones run none. flush_anchor empties the anchor first and then releases its token, if it
// has one, which makes four calls in all.
TEST(Release, TokensAndFlush) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  fake.answer({"pfctl"}, "", "pfctl: could not release token\n", 1); // failures leave no trace
  release_pf_token(runner, "8372615");
  release_pf_token(runner, std::nullopt);
  release_pf_token(runner, "-F"); // a tampered state file must not pick pfctl's options
  release_pf_token(runner, "12 34");
  release_pf_token(runner, "");
  flush_anchor(runner, std::nullopt);
  flush_anchor(runner, "42");
  EXPECT_EQ(fake.calls(), (std::vector<Argv>{{"pfctl", "-X", "8372615"}, FLUSH, FLUSH, {"pfctl", "-X", "42"}}));
}

} // namespace
