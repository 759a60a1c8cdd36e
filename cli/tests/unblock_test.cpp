/*
 * Runs `unblock` against a fake machine and checks what it prints, which system tools it calls and
 * what it leaves in the state file. With a service that answers, the command only asks it to
 * disconnect. Otherwise it needs root: it flushes the firewall rules, releases the hold in the
 * state file, gives back the stored pf references and, once the rules are gone, restores the DNS
 * servers. `Machine` ties the fakes together, and a `FakeService` with no answers stands for a
 * service that is down.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fake_service.hpp"
#include "harness.hpp"
#include "samples.hpp"
#include "tindrell/json.hpp"

using namespace tindrell;
using namespace tindrell::cli;
using namespace tindrell::cli::testing;

namespace {

const std::string SUDO_HINT =
    "tindrell: The network service is not answering. Run `sudo tindrell unblock` to lift the kill switch.\n";
const std::string LIFTED = "Kill switch lifted. Internet restored. Run `tindrell connect` when the service is back.\n";
// A record in the older form, with a single token and no list of tokens.
const std::string HELD = R"({"should_connect": true, "protected": true, "pf_token": "77", "kill_switch": true})";

// A fake machine for `unblock`: fake `id` and `pfctl`, a state file in a
// temporary folder.
struct Machine {
  FakePrograms programs;
  TempDir dir;
  Harness harness;
  // The defaults describe root and a pfctl that succeeds; `uid` is the raw output of the fake
  // `id`, line end included.
  explicit Machine(const std::string &uid = "0\n", int pfctl_status = 0) {
    programs.add("id", uid);
    programs.add("pfctl", "", pfctl_status);
    harness.state_path = (dir / "state.json").string();
  }
  std::string state() const { return read_file(harness.state_path); }
};

} // namespace

TEST(Unblock, RunningServiceDisconnects) {
  Machine m;
  // One answer is enough, because the command sends a single request.
  FakeService service(m.harness.environment, {status_answer(logged_in_status())});
  write_file(m.harness.state_path, HELD);
  auto r = m.harness.run({"unblock", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Disconnected. Internet restored.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(service.requests(), std::vector<Request>{Request::Disconnect{}});
  EXPECT_TRUE(m.programs.calls("id").empty());
  EXPECT_TRUE(m.programs.calls("pfctl").empty());
  // A running service owns its state file, so the command must not edit it, and it needs neither
  // root nor pfctl here.
  EXPECT_EQ(m.state(), HELD);
}

TEST(Unblock, NotRootChangesNothing) {
  // After trimming, the output has to be exactly 0. A lenient number parser would take "00", and
  // perhaps the start of "0x", for root; empty output must not count as root either.
  for (const char *uid : {"501\n", "0x\n", "", "00\n"}) {
    Machine m(uid);
    FakeService service(m.harness.environment, std::vector<std::string>{});
    write_file(m.harness.state_path, HELD);
    auto r = m.harness.run({"unblock"});
    EXPECT_EQ(r.code, 3) << uid;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, SUDO_HINT);
    EXPECT_EQ(m.programs.calls("id"), std::vector<std::string>{"-u"});
    // The root check comes before the first change, so neither the rules nor the file are touched.
    EXPECT_TRUE(m.programs.calls("pfctl").empty());
    EXPECT_EQ(m.state(), HELD);
  }
}

TEST(Unblock, ServiceErrorIsShownBeforeTheRelease) {
  Machine m("501");
  FakeService service(m.harness.environment, {error_answer("daemon state poisoned")});
  auto r = m.harness.run({"unblock"});
  EXPECT_EQ(r.code, 3);
  // The service's own message comes first, then the hint: an error answer leads to the same
  // fallback as silence.
  EXPECT_EQ(r.err, "tindrell: daemon state poisoned\n" + SUDO_HINT);
}

TEST(Unblock, RootWithoutStateFile) {
  // Spaces, tabs and line ends around the 0 are trimmed.
  Machine m(" 0 \t\r\n");
  FakeService service(m.harness.environment, std::vector<std::string>{});
  auto r = m.harness.run({"unblock"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, LIFTED);
  EXPECT_EQ(r.err, "");
  // Without a record there is no token to give back, so the flush is the only call, limited to the
  // program's own anchor.
  EXPECT_EQ(m.programs.calls("pfctl"), std::vector<std::string>{"-a com.apple/tindrell -F all"});
  EXPECT_FALSE(std::filesystem::exists(m.harness.state_path));
}

TEST(Unblock, RootReleasesTheStoredHold) {
  Machine m;
  FakeService service(m.harness.environment, std::vector<std::string>{});
  write_file(m.harness.state_path, HELD);
  ::chmod(m.harness.state_path.c_str(), 0600);
  auto r = m.harness.run({"unblock"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, LIFTED);
  // The user's kill_switch setting stays true; only the hold is released.
  EXPECT_EQ(m.state(), "{\n  \"kill_switch\": true,\n  \"pf_token\": null,\n  \"protected\": false,\n"
                       "  \"should_connect\": false\n}");
  struct stat st {};
  ASSERT_EQ(::stat(m.harness.state_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Unblock, FailedFlushStillReleasesTheFile) {
  // The fake fails every pfctl call, yet the error output carries just the one line about the
  // rules.
  Machine m("0", 1);
  FakeService service(m.harness.environment, std::vector<std::string>{});
  write_file(m.harness.state_path, HELD);
  auto r = m.harness.run({"unblock"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tindrell: The kill switch rules could not be removed.\n");
  // The file is released despite the failed flush; otherwise the service would read a stored wish
  // to connect at its next start.
  EXPECT_NE(m.state().find("\"should_connect\": false"), std::string::npos);
}

TEST(Unblock, UnusableStateFileIsAWarningOnly) {
  Machine m;
  FakeService service(m.harness.environment, std::vector<std::string>{});
  // Valid JSON, but an array instead of an object, so there is no record to edit.
  write_file(m.harness.state_path, "[\"not\", \"a\", \"record\"]");
  auto r = m.harness.run({"unblock"});
  // The rules are already gone at this point, so a file that cannot be updated costs a warning and
  // not the exit code.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, LIFTED);
  EXPECT_EQ(r.err, "tindrell: could not update " + m.harness.state_path + ": unexpected format\n");
  EXPECT_EQ(m.state(), "[\"not\", \"a\", \"record\"]");
}

TEST(Unblock, MissingPfctlCountsAsAFailedFlush) {
  FakePrograms programs;
  // `id` has to exist, or the command would stop at the root check and never reach the missing
  // pfctl.
  programs.add("id", "0");
  Harness h;
  FakeService service(h.environment, std::vector<std::string>{});
  TempDir dir;
  h.state_path = (dir / "state.json").string();
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", programs.dir().c_str(), 1); // no pfctl anywhere
  auto r = h.run({"unblock"});
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH is put back before the checks, so later tests find their programs whatever the outcome
  // here.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tindrell: The kill switch rules could not be removed.\n");
}

TEST(Unblock, RootReleasesEveryStoredReference) {
  struct Case {
    const char *name;
    std::string file;
    std::vector<std::string> released;
  };
  const Case cases[] = {
      {"the one token of an older service", HELD, {"77"}},
      {"every listed token, each once",
       R"({"should_connect": true, "protected": true, "pf_token": "77", "pf_tokens": ["70", "77"]})",
       {"70", "77"}},
      {"only tokens that cannot be taken for options",
       R"({"should_connect": true, "protected": true, "pf_token": null, "pf_tokens": ["70", "-F", ""]})",
       {"70"}},
  };
  // The single token and the list are merged without repeats: 77 stands in both but is released
  // once. "-F" and the empty string are skipped, as pfctl could read such an argument as something
  // other than a token.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    FakeService service(m.harness.environment, std::vector<std::string>{});
    write_file(m.harness.state_path, c.file);
    auto r = m.harness.run({"unblock"});
    EXPECT_EQ(r.code, 0);
    // The flush comes first, then one -X call for each token in the listed order.
    std::vector<std::string> expected{"-a com.apple/tindrell -F all"};
    for (const std::string &token : c.released)
      expected.push_back("-X " + token);
    EXPECT_EQ(m.programs.calls("pfctl"), expected);
    std::string state = m.state();
    EXPECT_NE(state.find("\"pf_token\": null"), std::string::npos);
    // An older record has no pf_tokens key and need not gain one; where the key exists, its list
    // must end up empty.
    if (state.find("pf_tokens") != std::string::npos) {
      EXPECT_NE(state.find("\"pf_tokens\": []"), std::string::npos);
    }
  }
}

// Every token the record lists, and whether it still asks for the block.
struct Record {
  // Repeats are kept: a token in both pf_token and pf_tokens appears twice, which shows whether
  // both places were cleared.
  std::vector<std::string> tokens;
  bool holds_block = false;
};

Record record_in(const std::string &text) {
  Record record;
  auto doc = json::parse(text);
  EXPECT_TRUE(doc) << text;
  // EXPECT_TRUE does not end the function, so this return keeps the loop from using a document
  // that failed to parse.
  if (!doc || !doc->root.object()) return record;
  for (const json::Member &m : *doc->root.object()) {
    if (m.key == "pf_token" && m.value.string()) record.tokens.push_back(*m.value.string());
    if (m.key == "pf_tokens" && m.value.array())
      for (const json::Value &token : *m.value.array())
        if (token.string()) record.tokens.push_back(*token.string());
    // `get_if` gives null for a value that is not a boolean, so such a flag counts as not set.
    const bool *flag = std::get_if<bool>(&m.value.data);
    if ((m.key == "should_connect" || m.key == "protected") && flag && *flag) record.holds_block = true;
  }
  return record;
}

// pf may hand a released value to another program, so a reference is off the
// record on disk before it is given back: a crash in between leaks it rather
// than have the next start release someone else's. The others stay on record
// until their own turn.
TEST(Unblock, RootStrikesEachReferenceOffTheRecordBeforeGivingItBack) {
  Machine m;
  FakeService service(m.harness.environment, std::vector<std::string>{});
  // At each release, the state file as it is on disk at that moment.
  m.programs.add_script("pfctl", "[ \"$1\" = -X ] && cp '" + m.harness.state_path + "' '" +
                                     (m.dir / "at-release-").string() + "'\"$2\"\nexit 0");
  // 77 is stored in both places, so striking it off has to clear both before its release.
  write_file(m.harness.state_path,
             R"({"should_connect": true, "protected": true, "pf_token": "77", "pf_tokens": ["70", "77"]})");
  auto r = m.harness.run({"unblock"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(m.programs.calls("pfctl"), (std::vector<std::string>{"-a com.apple/tindrell -F all", "-X 70", "-X 77"}));
  // At the release of 70 the record still has 77 twice, once from each key; at the release of 77
  // nothing is left.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {{"70", {"77", "77"}}, {"77", {}}};
  for (const auto &[token, left] : expected) {
    SCOPED_TRACE(token);
    Record at = record_in(read_file(m.dir / ("at-release-" + token)));
    EXPECT_EQ(at.tokens, left);
    // The block flags are cleared before the first release, so a crash between two releases does
    // not bring the block back.
    EXPECT_FALSE(at.holds_block);
  }
  EXPECT_TRUE(record_in(m.state()).tokens.empty());
}

TEST(Unblock, RootPutsTheStoredDnsServersBack) {
  struct Case {
    const char *name;
    std::string backup;  // the file's dns_backup
    std::string failing; // the service whose networksetup fails
    std::vector<std::string> set;
    std::string left; // the file's dns_backup afterwards
    std::string err;
  };
  const std::string wifi = R"(["Wi-Fi", ["192.0.2.53", "2001:db8::53"]])";
  // An empty list means no servers were set by hand, which networksetup is told with the word
  // Empty.
  const std::string lan = R"(["USB LAN", []])";
  const Case cases[] = {
      {"every entry put back and dropped",
       "[" + wifi + ", " + lan + "]",
       "",
       {"-setdnsservers Wi-Fi 192.0.2.53 2001:db8::53", "-setdnsservers USB LAN Empty"},
       "[]",
       ""},
      {"a failed entry stays on record",
       "[" + wifi + ", " + lan + "]",
       "USB LAN",
       {"-setdnsservers Wi-Fi 192.0.2.53 2001:db8::53", "-setdnsservers USB LAN Empty"},
       "[\n    [\n      \"USB LAN\",\n      []\n    ]\n  ]",
       "tindrell: could not put back the DNS servers of USB LAN; they stay on record in STATE.\n"},
      {"servers that are not addresses are never handed to the tool",
       R"([["Wi-Fi", ["192.0.2.53", "-x"]], )" + lan + "]",
       "",
       {"-setdnsservers USB LAN Empty"},
       "[]",
       ""},
  };
  // In the last case one bad server rules out the whole Wi-Fi entry: its valid address is not set
  // either, and the entry leaves the record without a message.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    FakeService service(m.harness.environment, std::vector<std::string>{});
    // The second argument is the network service. "USB LAN" only matches if it arrives as one
    // argument, which the call log, joined by spaces, could not show. An empty `failing` matches
    // no service.
    m.programs.add_script("networksetup", "[ \"$2\" = '" + c.failing + "' ] && exit 1\nexit 0");
    m.programs.add("dscacheutil");
    m.programs.add("killall");
    write_file(m.harness.state_path,
               R"({"should_connect": true, "protected": true, "pf_token": "77", "dns_backup": )" + c.backup + "}");
    auto r = m.harness.run({"unblock"});
    // A DNS entry that fails is reported and kept for later, but the block is lifted, so the
    // command still succeeds.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, LIFTED);
    std::string err = c.err;
    // The state file lies in a new temporary folder for each case, so the expected text holds the
    // five-letter word STATE until the path is known.
    if (auto at = err.find("STATE"); at != std::string::npos) err.replace(at, 5, m.harness.state_path);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(m.programs.calls("pfctl"), (std::vector<std::string>{"-a com.apple/tindrell -F all", "-X 77"}));
    EXPECT_EQ(m.programs.calls("networksetup"), c.set);
    // The resolver caches are flushed once for the whole run, not once per entry, and also when an
    // entry failed.
    EXPECT_EQ(m.programs.calls("dscacheutil"), std::vector<std::string>{"-flushcache"});
    EXPECT_EQ(m.programs.calls("killall"), std::vector<std::string>{"-HUP mDNSResponder"});
    // Keys are sorted, so pf_token follows dns_backup; the comma and line end in the search text
    // make sure the list stops where expected.
    EXPECT_NE(m.state().find("\"dns_backup\": " + c.left + ",\n"), std::string::npos) << m.state();
  }
}

TEST(Unblock, DnsToolsRunOnlyWhenTheBlockIsLiftedAndServersAreStored) {
  struct Case {
    const char *name;
    std::string file;
    int pfctl_status;
    std::string kept; // expected in the file afterwards
  };
  // While the rules hold, the tunnel's servers stay: the service puts the
  // machine's back when it next starts.
  const Case cases[] = {
      {"nothing stored", R"({"should_connect": true, "dns_backup": []})", 0, "\"dns_backup\": []"},
      {"rules still in place", R"({"should_connect": true, "dns_backup": [["Wi-Fi", []]]})", 1,
       "\"dns_backup\": [\n    [\n      \"Wi-Fi\",\n      []\n    ]\n  ]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The exit status of pfctl decides whether the DNS step may run; the second case has a stored
    // entry but fails the flush.
    Machine m("0\n", c.pfctl_status);
    FakeService service(m.harness.environment, std::vector<std::string>{});
    m.programs.add("networksetup");
    m.programs.add("dscacheutil");
    m.programs.add("killall");
    write_file(m.harness.state_path, c.file);
    auto r = m.harness.run({"unblock"});
    EXPECT_EQ(r.code, c.pfctl_status == 0 ? 0 : 1);
    // Empty logs prove the tools were not run at all, not even to flush caches when there was
    // nothing to restore.
    EXPECT_TRUE(m.programs.calls("networksetup").empty());
    EXPECT_TRUE(m.programs.calls("dscacheutil").empty());
    EXPECT_TRUE(m.programs.calls("killall").empty());
    EXPECT_NE(m.state().find(c.kept), std::string::npos) << m.state();
    // The hold is released in both cases, so skipping the DNS step must not skip the file edit.
    EXPECT_NE(m.state().find("\"should_connect\": false"), std::string::npos);
  }
}
