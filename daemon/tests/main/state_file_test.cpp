/*
 * Pins the state file byte for byte and checks how loading and saving cope with odd content and
 * failing writes. Text goes in through put or a save, comes back through slurp or load_store, and
 * is compared with Store values built by hand. A load yields a store and an unreadable flag;
 * initial_state turns both into a DaemonState, which save_store writes by way of a temporary file
 * beside state.json. Tests that set TINDRELL_STATE_DIR change it for the whole process and unset
 * it when done.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "main/state_file.hpp"

using namespace tindrell;
using namespace tindrell::daemon;
namespace fs = std::filesystem;

namespace {

// The exact text of a saved default store: fixed key order, two-space indent, null for absent
// values and no newline at the end. A new key or a changed default has to be entered here as well.
const char *DEFAULT_FILE = R"({
  "account_number": null,
  "device": null,
  "country": null,
  "kill_switch": true,
  "local_network": false,
  "block_ads": false,
  "should_connect": false,
  "account_expires": null,
  "account_active": null,
  "dns_backup": [],
  "protected": false,
  "pf_token": null,
  "pf_tokens": [],
  "pf_enabling": false,
  "relays": null
})";

class StateFile : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tindrell-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // None of these three levels exists yet, so the first save has to create the parents too.
    dir = root + "/a/b/tindrell";
  }
  void TearDown() override { fs::remove_all(root); }

  static std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // lstat does not follow links, so a link in the file's place would show its own mode. The mask
  // 07777 keeps the set-id and sticky bits, so a match with 0600 means that no other bit is set.
  static unsigned mode(const std::string &path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root, dir;
};

// A store whose fields differ from the defaults, except pf_enabling, so that a field lost or
// swapped on the way to disk and back shows up.
Store full_store() {
  Store s;
  s.account_number = "1234567890123456";
  s.device = DeviceKey{"dev-1", std::string(64, 'a'), "10.64.1.2", "fc00::1:2", 1700000000, std::string(64, 'b')};
  s.country = "se";
  s.kill_switch = false;
  s.local_network = true;
  s.block_ads = true;
  s.should_connect = true;
  // The largest unsigned 64-bit value; read through a double it would come back as a different
  // number.
  s.account_expires = 18446744073709551615ull;
  s.account_active = false;
  // The quotes and the tab must be escaped in the file, and the empty server list must come back
  // as an empty list rather than vanish.
  s.dns = tunnel::DnsOverride(tunnel::DnsBackup{{"Wi-Fi", {"192.168.1.1", "fe80::1"}}, {"USB \"LAN\"\t", {}}});
  s.protected_ = true;
  s.pf_tokens = {"8372615", "8372616"};
  s.relays = api::Relays{{api::Relay{"se-got-001", "se", "Sweden", "Göteborg", "185.1.2.3", 51820, "KEY=", true}},
                         api::Dns{"10.64.0.1", "fc00::1"},
                         std::nullopt};
  return s;
}

TEST_F(StateFile, FirstSaveWritesGoldenDefaultsWithModes) {
  // A missing file is the normal first start: it gives the defaults without the unreadable flag,
  // so the save below sets no .bad file aside.
  LoadedStore loaded = load_store(dir);
  EXPECT_EQ(loaded.store, default_store());
  EXPECT_FALSE(loaded.unreadable);

  DaemonState state;
  state.store = loaded.store;
  ASSERT_TRUE(save_store(state, dir));
  EXPECT_EQ(slurp(dir + "/state.json"), DEFAULT_FILE);
  EXPECT_EQ(mode(dir), 0700u);
  // The record holds the account number and private keys, so only the owner may read it.
  EXPECT_EQ(mode(dir + "/state.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir + "/state.json.tmp"));
  EXPECT_FALSE(fs::exists(dir + "/state.json.bad"));
}

TEST_F(StateFile, FullRecordGoldenAndRoundTrip) {
  Store s = full_store();
  ASSERT_TRUE(write_store(dir, s, false));
  const std::string text = slurp(dir + "/state.json");
  // No field of full_store sets pf_token: it is derived on writing and repeats the last entry of
  // pf_tokens, 8372616 here. Non-ASCII text such as the city is written as plain UTF-8, without
  // escapes.
  EXPECT_EQ(text, R"({
  "account_number": "1234567890123456",
  "device": {
    "id": "dev-1",
    "private_key": ")" +
                      std::string(64, 'a') +
                      R"(",
    "ipv4": "10.64.1.2",
    "ipv6": "fc00::1:2",
    "rotated_at": 1700000000,
    "pending_private_key": ")" +
                      std::string(64, 'b') + R"("
  },
  "country": "se",
  "kill_switch": false,
  "local_network": true,
  "block_ads": true,
  "should_connect": true,
  "account_expires": 18446744073709551615,
  "account_active": false,
  "dns_backup": [
    [
      "Wi-Fi",
      [
        "192.168.1.1",
        "fe80::1"
      ]
    ],
    [
      "USB \"LAN\"\t",
      []
    ]
  ],
  "protected": true,
  "pf_token": "8372616",
  "pf_tokens": [
    "8372615",
    "8372616"
  ],
  "pf_enabling": false,
  "relays": {
    "relays": [
      {
        "name": "se-got-001",
        "country_code": "se",
        "country_name": "Sweden",
        "city": "Göteborg",
        "host": "185.1.2.3",
        "port": 51820,
        "public_key": "KEY=",
        "online": true
      }
    ],
    "dns": {
      "ipv4": "10.64.0.1",
      "ipv6": "fc00::1"
    },
    "dns_blocking": null
  }
})");
  LoadedStore back = load_store(dir);
  EXPECT_FALSE(back.unreadable);
  EXPECT_EQ(back.store, s);

  // The references on record go to the kill switch, which saves them again.
  DaemonState state = initial_state(back);
  EXPECT_EQ(state.kill_switch.stored(), s.pf_tokens);
  Store without_references = s;
  without_references.pf_tokens.clear();
  EXPECT_EQ(state.store, without_references);
  ASSERT_TRUE(save_store(state, dir));
  // state.store no longer holds the tokens, so equal bytes show that the save fetched them from
  // the kill switch in their old order.
  EXPECT_EQ(slurp(dir + "/state.json"), text);
  EXPECT_EQ(state.relay_list, s.relays);
  EXPECT_FALSE(state.keep_unreadable_file);
  EXPECT_TRUE(state.tunnel.is<Tunnel::Disconnected>());
}

// A missing key takes its default, an unknown key is skipped, and key order and outer whitespace
// do not matter.
TEST_F(StateFile, ReadableVariants) {
  struct Case {
    const char *name;
    std::string text;
    Store expected;
  };
  Store logged_in;
  logged_in.account_number = "1111222233334444";
  Store no_pending;
  // The addresses and the key are taken as plain text: "4" and "6" load although neither is an
  // address.
  no_pending.device = DeviceKey{"d", "k", "4", "6", 5, std::nullopt};
  Store off;
  off.kill_switch = false;
  off.protected_ = true;
  Store one_token;
  one_token.pf_tokens = {"77"};
  Store tokens;
  // Three files below lead to this list. A pf_token already listed is not added twice, a null one
  // leaves the list alone, and an unlisted one goes to the end: "70" in the list and "77" beside
  // it give 70, 77.
  tokens.pf_tokens = {"70", "77"};
  Store enabling;
  enabling.pf_tokens = {"70"};
  enabling.pf_enabling = true;
  const Case cases[] = {
      {"empty object", "{}", default_store()},
      {"kill_switch missing is on", R"({"account_number":"1111222233334444"})", logged_in},
      {"alphabetical order, unknown keys",
       R"({"account_number":"1111222233334444","future":{"x":[1,2]},"kill_switch":true})", logged_in},
      {"pending key missing", R"({"device":{"rotated_at":5,"ipv6":"6","ipv4":"4","private_key":"k","id":"d","new":1}})",
       no_pending},
      {"whitespace around", " \n{\"protected\": true, \"kill_switch\": false}\n\n", off},
      {"a file from before the list", R"({"pf_token":"77"})", one_token},
      {"the newest token also listed", R"({"pf_token":"77","pf_tokens":["70","77"]})", tokens},
      {"the token cleared by an older unblock", R"({"pf_token":null,"pf_tokens":["70","77"]})", tokens},
      {"a token edited in beside the list", R"({"pf_token":"77","pf_tokens":["70"]})", tokens},
      {"a reference being taken", R"({"pf_tokens":["70"],"pf_enabling":true})", enabling},
  };
  for (const Case &c : cases) {
    put(dir + "/state.json", c.text);
    LoadedStore loaded = load_store(dir);
    EXPECT_FALSE(loaded.unreadable) << c.name;
    EXPECT_EQ(loaded.store, c.expected) << c.name;
  }
}

TEST_F(StateFile, BadFilesGiveDefaultsAndAreKeptBeforeTheFirstSave) {
  // Left without its closing braces, so that one case can end it with no rotated_at and another
  // with a negative one. Unlike the pending key, rotated_at is required.
  const std::string device = R"("device":{"id":"d","private_key":"k","ipv4":"4","ipv6":"6")";
  // One bad value spoils the whole file; nothing is salvaged from the rest. Null is refused for
  // keys that are not optional, such as kill_switch. account_expires takes plain unsigned digits
  // only: 1e3 fails although it equals 1000, and 18446744073709551616 is one above the 64-bit
  // limit. A repeated key is refused even with the same value, and so is text after the closing
  // brace.
  const std::string cases[] = {
      "",
      "not json",
      R"({"kill_switch":null})",
      R"({"kill_switch":1})",
      R"({"dns_backup":null})",
      R"({"dns_backup":[["Wi-Fi"]]})",
      R"({"account_expires":-1})",
      R"({"account_expires":1.5})",
      R"({"account_expires":1e3})",
      R"({"account_expires":18446744073709551616})",
      "{" + device + "}}",
      "{" + device + R"(,"rotated_at":-2}})",
      R"({"pf_token":"1","pf_token":"1"})",
      R"({"pf_tokens":"1"})",
      R"({"pf_tokens":[1]})",
      R"({"pf_enabling":null})",
      R"({"relays":{"relays":[],"dns_blocking":null}})",
      R"({"account_number":"1111222233334444"} x)",
      "[]",
  };
  for (const std::string &text : cases) {
    put(dir + "/state.json", text);
    LoadedStore loaded = load_store(dir);
    EXPECT_TRUE(loaded.unreadable) << text;
    EXPECT_EQ(loaded.store, default_store()) << text;

    // The unreadable flag travels into the state as keep_unreadable_file; the first save acts on
    // it and clears it.
    DaemonState state = initial_state(loaded);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(save_store(state, dir));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "store: the state file could not be read; it was kept as " + dir + "/state.json.bad\n");
    // The cases share one folder, so from the second round on a .bad file from the round before is
    // in the way and must be replaced.
    EXPECT_EQ(slurp(dir + "/state.json.bad"), text);
    EXPECT_EQ(slurp(dir + "/state.json"), DEFAULT_FILE);
    EXPECT_FALSE(state.keep_unreadable_file);

    // Only the first save keeps it: the next one must not replace the kept
    // file with the defaults.
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(save_store(state, dir));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(slurp(dir + "/state.json.bad"), text);
  }
}

TEST_F(StateFile, ImpossibleDirectoryFailsAndChangesNothing) {
  // A plain file where a folder is needed gives ENOTDIR even for root, whom permission bits would
  // not stop.
  put(root + "/plain", "x");
  DaemonState state;
  state.store = full_store();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(save_store(state, root + "/plain/tindrell"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "store: Not a directory (os error 20)\n");
  EXPECT_EQ(state.store, full_store());
  EXPECT_EQ(slurp(root + "/plain"), "x");
}

TEST_F(StateFile, TemporaryFileIsTightenedAndNeverFollowed) {
  // A leftover temporary file with a wide mode is brought back to 0600.
  put(dir + "/state.json.tmp", "old");
  ::chmod((dir + "/state.json.tmp").c_str(), 0644);
  // A mode passed to open counts only when the file is created. Without a separate step, 0644
  // would stay on the old file and be carried over to state.json by the rename.
  ASSERT_TRUE(write_store(dir, full_store(), false));
  EXPECT_EQ(mode(dir + "/state.json"), 0600u);

  // A link planted under the temporary name is refused, and its target is
  // left alone.
  put(root + "/target", "target");
  fs::create_symlink(root + "/target", dir + "/state.json.tmp");
  auto r = write_store(dir, default_store(), false);
  ASSERT_FALSE(r);
  // ELOOP, which is 40 on Linux, is what open reports for a link when told not to follow one.
  EXPECT_EQ(r.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(slurp(root + "/target"), "target");
  // The write failed before any rename, so the record saved at the start of this test is still the
  // current one.
  EXPECT_EQ(load_store(dir).store, full_store());
}

TEST_F(StateFile, FailedRenameLeavesWhatWasThereAndTheTemporaryFile) {
  // Root may write anywhere, so the rename is made to fail by a non-empty
  // directory under the file's name.
  put(dir + "/state.json/inside", "previous");
  auto r = write_store(dir, full_store(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(dir + "/state.json/inside"), "previous");
  // The rename is the last step, so the temporary file already holds the complete new record, and
  // the failure does not remove it.
  EXPECT_EQ(slurp(dir + "/state.json.tmp"), encode_store(full_store()));
}

TEST_F(StateFile, ServiceEntryPointsFollowTheEnvironment) {
  ::setenv("TINDRELL_STATE_DIR", (dir + "/").c_str(), 1);
  EXPECT_EQ(read_store(), default_store());
  // The tokens in full_store pass through the kill switch here, so the read below also proves that
  // they return to the file.
  DaemonState state = initial_state(LoadedStore{full_store(), false});
  EXPECT_TRUE(save_store(state));
  EXPECT_EQ(read_store(), full_store());
  EXPECT_EQ(state_path(), dir + "/state.json");
  ::unsetenv("TINDRELL_STATE_DIR");
}

// Needs no fixture, since it only compares names. The variable is cleared before the default is
// checked, because a value inherited from the shell would hide it.
TEST(StatePath, EnvironmentAndJoin) {
  EXPECT_EQ(state_path("/x/y"), "/x/y/state.json");
  EXPECT_EQ(state_path("/x/y/"), "/x/y/state.json");
  ::unsetenv("TINDRELL_STATE_DIR");
  EXPECT_EQ(state_dir(), "/Library/Application Support/tindrell");
  EXPECT_EQ(state_path(), "/Library/Application Support/tindrell/state.json");
  ::setenv("TINDRELL_STATE_DIR", "/tmp/t", 1);
  EXPECT_EQ(state_dir(), "/tmp/t");
  ::setenv("TINDRELL_STATE_DIR", "/tmp/\xff", 1);
  // Bytes that are not UTF-8 make the whole value count as unset; the readable part, /tmp/, is not
  // used.
  EXPECT_EQ(state_dir(), "/Library/Application Support/tindrell");
  ::unsetenv("TINDRELL_STATE_DIR");
}

} // namespace
