#include "tunnel/kill_switch.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "tindrell/testing/scripted_runner.hpp"

namespace tindrell::tunnel {
namespace {

const std::string LOAD = "pfctl -a com.apple/tindrell -f -";
const std::string ENABLE = "pfctl -E";
const std::string FLUSH = "pfctl -a com.apple/tindrell -F all";

// What pfctl does with the rules and the enable step.
enum class Pf { token, no_token, refused };

// Records each command line; pfctl answers as `pf` says.
class PfRunner final : public tindrell::testing::ScriptedRunner {
protected:
  Answer on_run(const ProgramSpec &spec) override {
    std::string line = command_line(spec.program, spec.args);
    lines.push_back(line);
    ProgramResult outcome;
    if (line == LOAD && pf == Pf::refused) {
      outcome.exit_code = 1;
      outcome.err = "pfctl: Syntax error in config file: pf rules not loaded\n";
    }
    if (line == ENABLE) outcome.err = pf == Pf::token ? "pf enabled\nToken : 555\n" : "pf already enabled\n";
    return outcome;
  }

public:
  std::vector<std::string> lines;
  Pf pf = Pf::token;
};

bool released(const std::vector<std::string> &lines, const std::string &token) {
  return std::find(lines.begin(), lines.end(), "pfctl -X " + token) != lines.end();
}

// The record as the state file would hold it: the tokens, oldest first, and
// "+" while a reference is being taken.
std::string record_of(const KillSwitch &owner) {
  std::string text;
  for (const std::string &token : owner.stored())
    text += (text.empty() ? "" : " ") + token;
  if (owner.taking()) text += text.empty() ? "+" : " +";
  return text;
}

// A save as it happened: how many commands had run before it, and the record.
struct SavePoint {
  std::size_t after;
  std::string record;
  bool operator==(const SavePoint &) const = default;
};

// What a crash at any moment would leave: checks that no reference is given
// back while the record on disk still lists it (a later start would give it
// back again, and pf may have handed that value to another program by then),
// that the intent is on disk before every enable, and that a new reference
// is on disk before any other command runs.
void expect_crash_safe(const std::vector<std::string> &lines, const std::vector<SavePoint> &saves,
                       const std::string &initial) {
  auto on_disk_before = [&](std::size_t command) {
    std::string record = initial;
    for (const SavePoint &save : saves)
      if (save.after <= command) record = save.record;
    return " " + record + " ";
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("pfctl -X ")) {
      const std::string token = lines[i].substr(9);
      EXPECT_EQ(on_disk_before(i).find(" " + token + " "), std::string::npos) << "released while on record: " << token;
    }
    if (lines[i] == ENABLE) {
      EXPECT_NE(on_disk_before(i).find(" + "), std::string::npos) << "enable without the intent on record";
      if (i + 1 < lines.size()) {
        EXPECT_NE(on_disk_before(i + 1).find(" 555 "), std::string::npos) << "a command ran before 555 was on record";
      }
    }
  }
}

// Every way in and every way out: the reference is never given back while
// rules that need it are loaded, none taken is ever off the record before it
// has been given back, and none is given back while the record lists it.
TEST(KillSwitchOwner, Transitions) {
  using Before = std::function<KillSwitch(ProgramRunner &)>;
  using Operation = std::function<Result<void>(KillSwitch &, ProgramRunner &, const Save &)>;
  const Before nothing = [](ProgramRunner &) { return KillSwitch(); };
  const Before left_on_record = [](ProgramRunner &) { return KillSwitch({"70", "100"}); };
  const Before block_held = [](ProgramRunner &r) { return KillSwitch::holding_block(PfReference(r, "100")); };
  const Before tunnel_held = [](ProgramRunner &r) { return KillSwitch::holding_tunnel_rules(PfReference(r, "100")); };
  const Operation block = [](KillSwitch &k, ProgramRunner &r, const Save &save) {
    return k.block(r, {{"192.0.2.1", {443}}}, false, save);
  };
  const Operation guard = [](KillSwitch &k, ProgramRunner &r, const Save &save) {
    return k.guard(r, "utun10", {{"192.0.2.1", {443}}}, false, save);
  };
  const Operation tunnel_gone = [](KillSwitch &k, ProgramRunner &, const Save &) {
    k.tunnel_gone();
    return Result<void>();
  };
  const Operation lift = [](KillSwitch &k, ProgramRunner &r, const Save &save) {
    k.lift(r, save);
    return Result<void>();
  };
  const Operation keep = [](KillSwitch &k, ProgramRunner &, const Save &) {
    k.keep_across_restart();
    return Result<void>();
  };
  const Operation release_stored = [](KillSwitch &k, ProgramRunner &r, const Save &save) {
    k.release_stored(r, save);
    return Result<void>();
  };

  struct Case {
    const char *name;
    Before before;
    Operation operation;
    Pf pf;
    bool ok;
    std::vector<std::string> commands;
    std::optional<std::string> held;
    std::vector<std::string> stored;
    bool blocking, guarding;
    std::vector<std::string> saved; // the record at each save
  };
  const Case cases[] = {
      {"first block", nothing, block, Pf::token, true, {LOAD, ENABLE}, "555", {"555"}, true, false, {"+", "555"}},
      {"block after a killed run",
       left_on_record,
       block,
       Pf::token,
       true,
       {LOAD, ENABLE, "pfctl -X 70", "pfctl -X 100"},
       "555",
       {"555"},
       true,
       false,
       {"70 100 +", "70 100 555", "100 555", "555"}},
      {"block without a new reference keeps the newest old one",
       left_on_record,
       block,
       Pf::no_token,
       true,
       {LOAD, ENABLE},
       "100",
       {"70", "100"},
       true,
       false,
       {"70 100 +", "70 100"}},
      {"block without any reference still blocks",
       nothing,
       block,
       Pf::no_token,
       true,
       {LOAD, ENABLE},
       std::nullopt,
       {},
       true,
       false,
       {"+", ""}},
      {"refused block changes nothing",
       left_on_record,
       block,
       Pf::refused,
       false,
       {LOAD},
       std::nullopt,
       {"70", "100"},
       false,
       false,
       {}},
      {"guard takes over the block",
       block_held,
       guard,
       Pf::token,
       true,
       {LOAD, ENABLE, "pfctl -X 100"},
       "555",
       {"555"},
       false,
       true,
       {"100 +", "100 555", "555"}},
      {"guard without a new reference keeps the block's",
       block_held,
       guard,
       Pf::no_token,
       true,
       {LOAD, ENABLE},
       "100",
       {"100"},
       false,
       true,
       {"100 +", "100"}},
      {"refused guard leaves the block",
       block_held,
       guard,
       Pf::refused,
       false,
       {LOAD},
       "100",
       {"100"},
       true,
       false,
       {}},
      {"first guard", nothing, guard, Pf::token, true, {LOAD, ENABLE}, "555", {"555"}, false, true, {"+", "555"}},
      {"tunnel gone, its rules block", tunnel_held, tunnel_gone, Pf::token, true, {}, "100", {"100"}, true, false, {}},
      {"tunnel gone without rules", nothing, tunnel_gone, Pf::token, true, {}, std::nullopt, {}, false, false, {}},
      {"lift a block",
       block_held,
       lift,
       Pf::token,
       true,
       {FLUSH, "pfctl -X 100"},
       std::nullopt,
       {},
       false,
       false,
       {""}},
      {"lift a tunnel's rules",
       tunnel_held,
       lift,
       Pf::token,
       true,
       {FLUSH, "pfctl -X 100"},
       std::nullopt,
       {},
       false,
       false,
       {""}},
      {"lift with nothing held still empties the anchor",
       left_on_record,
       lift,
       Pf::token,
       true,
       {FLUSH},
       std::nullopt,
       {"70", "100"},
       false,
       false,
       {}},
      {"keep a tunnel's rules across a restart",
       tunnel_held,
       keep,
       Pf::token,
       true,
       {},
       std::nullopt,
       {"100"},
       false,
       false,
       {}},
      {"keep a block across a restart", block_held, keep, Pf::token, true, {}, std::nullopt, {"100"}, false, false, {}},
      {"keep with only a record",
       left_on_record,
       keep,
       Pf::token,
       true,
       {},
       std::nullopt,
       {"70", "100"},
       false,
       false,
       {}},
      {"start without rules releases the record",
       left_on_record,
       release_stored,
       Pf::token,
       true,
       {"pfctl -X 70", "pfctl -X 100"},
       std::nullopt,
       {},
       false,
       false,
       {"100", ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PfRunner runner;
    KillSwitch owner = c.before(runner);
    runner.pf = c.pf;
    const std::string initial = record_of(owner);
    std::vector<SavePoint> saves;
    const Save save = [&] {
      saves.push_back({runner.lines.size(), record_of(owner)});
      return Result<void>();
    };
    Result<void> done = c.operation(owner, runner, save);
    EXPECT_EQ(done.ok(), c.ok);
    EXPECT_EQ(runner.lines, c.commands);
    EXPECT_EQ(owner.held(), c.held);
    EXPECT_EQ(owner.stored(), c.stored);
    EXPECT_EQ(owner.blocking(), c.blocking);
    EXPECT_EQ(owner.guarding(), c.guarding);
    EXPECT_FALSE(owner.taking());
    std::vector<std::string> saved;
    for (const SavePoint &s : saves)
      saved.push_back(s.record);
    EXPECT_EQ(saved, c.saved);
    expect_crash_safe(runner.lines, saves, initial);
    // Never lost: what is held is on record, and nothing on record has been
    // given back.
    if (owner.held()) {
      EXPECT_NE(std::find(c.stored.begin(), c.stored.end(), *owner.held()), c.stored.end());
    }
    for (const std::string &token : owner.stored())
      EXPECT_FALSE(released(runner.lines, token)) << token;
  }
}

// A reference whose removal from the record could not be saved stays on
// record and is not given back: the file still lists it, and whoever reads
// the file next gives it back, once.
TEST(KillSwitchOwner, ReferenceStaysOnRecordWhenItsStrikeIsNotSaved) {
  struct Case {
    const char *name;
    std::function<KillSwitch(ProgramRunner &)> before;
    std::function<void(KillSwitch &, ProgramRunner &, const Save &)> operation;
    std::vector<std::string> commands;
    std::optional<std::string> held;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {"lift",
       [](ProgramRunner &r) { return KillSwitch::holding_block(PfReference(r, "100")); },
       [](KillSwitch &k, ProgramRunner &r, const Save &save) { k.lift(r, save); },
       {FLUSH},
       std::nullopt,
       {"100"}},
      {"start without rules",
       [](ProgramRunner &) {
         return KillSwitch({"70", "100"});
       },
       [](KillSwitch &k, ProgramRunner &r, const Save &save) { k.release_stored(r, save); },
       {},
       std::nullopt,
       {"70", "100"}},
      {"block after a killed run",
       [](ProgramRunner &) {
         return KillSwitch({"70", "100"});
       },
       [](KillSwitch &k, ProgramRunner &r, const Save &save) {
         EXPECT_TRUE(k.block(r, {{"192.0.2.1", {443}}}, false, save));
       },
       {LOAD, ENABLE},
       "555",
       {"70", "100", "555"}},
      {"guard over a block",
       [](ProgramRunner &r) { return KillSwitch::holding_block(PfReference(r, "100")); },
       [](KillSwitch &k, ProgramRunner &r, const Save &save) {
         EXPECT_TRUE(k.guard(r, "utun10", {{"192.0.2.1", {443}}}, false, save));
       },
       {LOAD, ENABLE},
       "555",
       {"100", "555"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PfRunner runner;
    KillSwitch owner = c.before(runner);
    c.operation(owner, runner, [] { return Result<void>(fail("disk full")); });
    EXPECT_EQ(runner.lines, c.commands);
    EXPECT_EQ(owner.held(), c.held);
    EXPECT_EQ(owner.stored(), c.stored);
    // Once the record can be written again, the next start gives each back.
    owner.keep_across_restart();
    KillSwitch next(owner.stored());
    PfRunner later;
    next.release_stored(later, [] { return Result<void>(); });
    std::vector<std::string> expected;
    for (const std::string &token : c.stored)
      expected.push_back("pfctl -X " + token);
    EXPECT_EQ(later.lines, expected);
  }
}

// Dropped, a reference is given back; handed on to the record, it is not. A
// kill switch that goes away hands its reference on: its rules may still be
// loaded.
TEST(KillSwitchOwner, ReferenceGoesBackWhenDroppedUnlessKept) {
  PfRunner runner;
  { PfReference dropped(runner, "7"); }
  {
    PfReference moved(runner, "8");
    PfReference to(std::move(moved));
    PfReference replaced(runner, "9");
    replaced = std::move(to); // 9 goes back here, 8 once `replaced` goes
  }
  { EXPECT_EQ(std::move(PfReference(runner, "10")).keep(), "10"); }
  {
    KillSwitch owner = KillSwitch::holding_block(PfReference(runner, "11"));
    KillSwitch moved = std::move(owner);
    moved = KillSwitch::holding_block(PfReference(runner, "12"));
  }
  EXPECT_EQ(runner.lines, (std::vector<std::string>{"pfctl -X 7", "pfctl -X 9", "pfctl -X 8"}));
}

} // namespace
} // namespace tindrell::tunnel
