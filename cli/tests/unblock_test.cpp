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
const std::string HELD = R"({"should_connect": true, "protected": true, "pf_token": "77", "kill_switch": true})";

// A fake machine for `unblock`: fake `id` and `pfctl`, a state file in a
// temporary folder.
struct Machine {
  FakePrograms programs;
  TempDir dir;
  Harness harness;
  explicit Machine(const std::string &uid = "0\n", int pfctl_status = 0) {
    programs.add("id", uid);
    programs.add("pfctl", "", pfctl_status);
    harness.state_path = (dir / "state.json").string();
  }
  std::string state() const { return read_file(harness.state_path); }
};

} // namespace

TEST(Unblock, RunningServiceDisconnects) {
  FakeService service({status_answer(logged_in_status())});
  Machine m;
  write_file(m.harness.state_path, HELD);
  auto r = m.harness.run({"unblock", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Disconnected. Internet restored.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(service.requests(), std::vector<Request>{Request::Disconnect{}});
  EXPECT_TRUE(m.programs.calls("id").empty());
  EXPECT_TRUE(m.programs.calls("pfctl").empty());
  EXPECT_EQ(m.state(), HELD);
}

TEST(Unblock, NotRootChangesNothing) {
  for (const char *uid : {"501\n", "0x\n", "", "00\n"}) {
    FakeService service(std::vector<std::string>{});
    Machine m(uid);
    write_file(m.harness.state_path, HELD);
    auto r = m.harness.run({"unblock"});
    EXPECT_EQ(r.code, 3) << uid;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, SUDO_HINT);
    EXPECT_EQ(m.programs.calls("id"), std::vector<std::string>{"-u"});
    EXPECT_TRUE(m.programs.calls("pfctl").empty());
    EXPECT_EQ(m.state(), HELD);
  }
}

TEST(Unblock, ServiceErrorIsShownBeforeTheRelease) {
  FakeService service({error_answer("daemon state poisoned")});
  Machine m("501");
  auto r = m.harness.run({"unblock"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "tindrell: daemon state poisoned\n" + SUDO_HINT);
}

TEST(Unblock, RootWithoutStateFile) {
  FakeService service(std::vector<std::string>{});
  Machine m(" 0 \t\r\n");
  auto r = m.harness.run({"unblock"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, LIFTED);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(m.programs.calls("pfctl"), std::vector<std::string>{"-a com.apple/tindrell -F all"});
  EXPECT_FALSE(std::filesystem::exists(m.harness.state_path));
}

TEST(Unblock, RootReleasesTheStoredHold) {
  FakeService service(std::vector<std::string>{});
  Machine m;
  write_file(m.harness.state_path, HELD);
  ::chmod(m.harness.state_path.c_str(), 0600);
  auto r = m.harness.run({"unblock"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, LIFTED);
  EXPECT_EQ(m.state(), "{\n  \"kill_switch\": true,\n  \"pf_token\": null,\n  \"protected\": false,\n"
                       "  \"should_connect\": false\n}");
  struct stat st {};
  ASSERT_EQ(::stat(m.harness.state_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Unblock, FailedFlushStillReleasesTheFile) {
  FakeService service(std::vector<std::string>{});
  Machine m("0", 1);
  write_file(m.harness.state_path, HELD);
  auto r = m.harness.run({"unblock"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tindrell: The kill switch rules could not be removed.\n");
  EXPECT_NE(m.state().find("\"should_connect\": false"), std::string::npos);
}

TEST(Unblock, UnusableStateFileIsAWarningOnly) {
  FakeService service(std::vector<std::string>{});
  Machine m;
  write_file(m.harness.state_path, "[\"not\", \"a\", \"record\"]");
  auto r = m.harness.run({"unblock"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, LIFTED);
  EXPECT_EQ(r.err, "tindrell: could not update " + m.harness.state_path + ": unexpected format\n");
  EXPECT_EQ(m.state(), "[\"not\", \"a\", \"record\"]");
}

TEST(Unblock, MissingPfctlCountsAsAFailedFlush) {
  FakeService service(std::vector<std::string>{});
  FakePrograms programs;
  programs.add("id", "0");
  Harness h;
  TempDir dir;
  h.state_path = (dir / "state.json").string();
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", programs.dir().c_str(), 1); // no pfctl anywhere
  auto r = h.run({"unblock"});
  ::setenv("PATH", old_path.c_str(), 1);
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
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(std::vector<std::string>{});
    Machine m;
    write_file(m.harness.state_path, c.file);
    auto r = m.harness.run({"unblock"});
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> expected{"-a com.apple/tindrell -F all"};
    for (const std::string &token : c.released)
      expected.push_back("-X " + token);
    EXPECT_EQ(m.programs.calls("pfctl"), expected);
    std::string state = m.state();
    EXPECT_NE(state.find("\"pf_token\": null"), std::string::npos);
    if (state.find("pf_tokens") != std::string::npos) {
      EXPECT_NE(state.find("\"pf_tokens\": []"), std::string::npos);
    }
  }
}
