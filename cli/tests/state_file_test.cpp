/*
 * Checks how the command line edits the service's state file when it gives up the kill switch
 * hold. `release_kill_switch_hold` parses the file, clears the three keys that keep the block
 * alive and writes all the rest back with sorted keys. The tests compare the whole text on disk,
 * the file mode and the folder's listing, so a lost key, looser permissions or a leftover
 * temporary file would show. A file that cannot be parsed as one object must come through
 * untouched.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness.hpp"
#include "state_file.hpp"

using namespace tindrell;
using namespace tindrell::cli;
using namespace tindrell::cli::testing;
namespace fs = std::filesystem;

namespace {

// A state file as the service writes it, with a key from a newer version.
const std::string STORED = R"({
  "account_number": "1234123412341234",
  "device": {
    "id": "d-1",
    "private_key": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
    "ipv4": "10.64.12.7/32",
    "ipv6": "fc00:bbbb:bbbb:bb01::c:7/128",
    "rotated_at": 1700000000,
    "pending_private_key": null
  },
  "country": "se",
  "kill_switch": true,
  "local_network": false,
  "block_ads": false,
  "should_connect": true,
  "account_expires": 1800000000,
  "account_active": true,
  "dns_backup": [
    [
      "Wi-Fi",
      []
    ],
    [
      "Ethernet \"2\"",
      [
        "192.168.1.1"
      ]
    ]
  ],
  "protected": true,
  "pf_token": "2476589123",
  "relays": null,
  "zz_future": {"b": -3, "a": 1.5}
})";

// The same record after the edit: every key kept, three changed, keys sorted.
const std::string RELEASED = R"({
  "account_active": true,
  "account_expires": 1800000000,
  "account_number": "1234123412341234",
  "block_ads": false,
  "country": "se",
  "device": {
    "id": "d-1",
    "ipv4": "10.64.12.7/32",
    "ipv6": "fc00:bbbb:bbbb:bb01::c:7/128",
    "pending_private_key": null,
    "private_key": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
    "rotated_at": 1700000000
  },
  "dns_backup": [
    [
      "Wi-Fi",
      []
    ],
    [
      "Ethernet \"2\"",
      [
        "192.168.1.1"
      ]
    ]
  ],
  "kill_switch": true,
  "local_network": false,
  "pf_token": null,
  "protected": false,
  "relays": null,
  "should_connect": false,
  "zz_future": {
    "a": 1.5,
    "b": -3
  }
})";

std::vector<std::string> names_in(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

TEST(StateFile, WritesLikeTheServiceWriter) {
  // Sorted input written by the shared pretty writer reads back unchanged.
  json::Writer w(true);
  // The keys are written in sorted order on purpose; otherwise `write_sorted` would rearrange them
  // and the texts would differ.
  w.begin_object().key("a").begin_array().end_array().key("b").begin_object().end_object();
  // The largest unsigned 64-bit number would lose digits if the parser kept numbers as doubles.
  w.key("c")
      .begin_array()
      .u64(18446744073709551615u)
      .i64(-9)
      .null()
      .boolean(false)
      .begin_array()
      .string("x")
      .end_array();
  w.end_array().key("d").string("tab\tquote\"\x01 ü/").end_object();
  auto doc = json::parse(w.str());
  ASSERT_TRUE(doc);
  EXPECT_EQ(write_sorted(doc->root), w.str());
}

TEST(StateFile, ReleasesTheHoldAndKeepsEverythingElse) {
  TempDir dir;
  auto path = dir / "state.json";
  write_file(path, STORED);
  ::chmod(path.c_str(), 0640);
  // The mode was set to 0640 beforehand because the edit must carry it over: the file holds a
  // private key, and the service still has to read it.
  auto r = release_kill_switch_hold(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(path), RELEASED);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// The three released keys are written even if the file never had them. The result ends without a
// newline, though the input had one.
TEST(StateFile, AddsMissingKeys) {
  TempDir dir;
  auto path = dir / "state.json";
  write_file(path, "{\"kill_switch\": true}\n");
  ASSERT_TRUE(release_kill_switch_hold(path));
  EXPECT_EQ(
      read_file(path),
      "{\n  \"kill_switch\": true,\n  \"pf_token\": null,\n  \"protected\": false,\n  \"should_connect\": false\n}");
}

// No file means no hold to release, which is success; creating one would leave a record the
// service never wrote.
TEST(StateFile, MissingFileStaysMissing) {
  TempDir dir;
  ASSERT_TRUE(release_kill_switch_hold(dir / "state.json"));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(StateFile, UnusableFilesAreLeftAlone) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[1, 2]", "unexpected format"},
      {"null", "unexpected format"},
      {"{\"protected\": true", "EOF while parsing an object at line 1 column 18"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"a\": {\"b\": 1, \"b\": 2}}", "duplicate field `b` at line 1 column 18"},
      {"{\"a\": \"\xff\"}", "stream did not contain valid UTF-8"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 128"},
  };
  // Columns count from 1 and point at the offending byte: in "{} {}" the second object opens at
  // column 4. Duplicate keys are refused at any depth shown here, since rewriting would silently
  // drop one, and nesting stops at the 128th bracket.
  for (const auto &c : cases) {
    TempDir dir;
    auto path = dir / "state.json";
    write_file(path, c.text);
    auto r = release_kill_switch_hold(path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
    // Refusal has to come before any write, so both the text and the folder listing stay as they
    // were.
    EXPECT_EQ(read_file(path), c.text);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  }
}
