/*
 * Turns manifests into JSON, reads them back, checks them against a public key and a running
 * version, and compares the result with exact update details or an error text. The fixture signs a
 * sound manifest with a key made for the test and hands out its JSON members, which the tests
 * reorder, replace, add to or drop before joining them again. Tests about keys and version order
 * skip the JSON and pass a signed manifest straight to the check.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "update/constants.hpp"
#include "update/manifest.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::test;

namespace {

// 64 lower-case hex digits. The first is 0, so putting 1 in its place changes the value and keeps
// the form valid.
const std::string DIGEST = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class ManifestTest : public ::testing::Test {
protected:
  TestKey key;

  // A failure to read comes back through the same Result as a failure to check, so a test can
  // expect the error text of either stage.
  Result<UpdateInfo> check_text(const std::string &body) {
    auto m = read_manifest(body);
    if (!m) return std::move(m).take_error();
    return check_manifest(m.value(), key.public_base64(), APP_VERSION);
  }
  // The good manifest's members with one replaced, added or dropped.
  std::vector<std::pair<std::string, std::string>> members() {
    // The signature covers exactly the values listed below, so a later change to one of them makes
    // it stale. Tests also rely on this order, in which sha256 has index 2.
    RawManifest m = signed_manifest(key, "0.8.0", DIGEST, 1234);
    return {{"artifact", "\"macos-app\""},
            {"version", "\"0.8.0\""},
            {"sha256", "\"" + DIGEST + "\""},
            {"size", "1234"},
            {"manifest_signature", "\"" + m.manifest_signature + "\""}};
  }
};

} // namespace

TEST(ManifestText, FiveLinesEachEndedByLineFeed) {
  // The artifact given here does not reach the signed text, which names macos-app regardless, and
  // the signature is left out too. The size is 200 * 1024 * 1024.
  RawManifest m{"ignored", "0.8.0", DIGEST, 209715200, "sig"};
  EXPECT_EQ(signed_manifest_text(m),
            "tindrell-update-v1\nartifact=macos-app\nversion=0.8.0\nsha256=" + DIGEST + "\nsize=209715200\n");
}

TEST_F(ManifestTest, GoodManifestInAnyOrderWithExtraKeys) {
  auto ms = members();
  std::reverse(ms.begin(), ms.end());
  // After the reversal the signature and size come first, so the unknown key lands between size
  // and sha256. Its nested value must be skipped as a whole.
  ms.insert(ms.begin() + 2, {"notes", "{\"deep\": [1, 2, {\"x\": null}]}"});
  // White space after the object is accepted, unlike the second object in the trailing data row
  // below.
  auto r = check_text(manifest_json(ms) + " \n\t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), (UpdateInfo{"0.8.0", DIGEST, 1234}));
}

// What each broken manifest is refused with. Form failures come before the
// signature, so those rows need no valid signature.
TEST_F(ManifestTest, RefusedManifests) {
  struct Case {
    const char *name;
    // The members arrive by value, so a row alters its own copy.
    std::function<std::string(std::vector<std::pair<std::string, std::string>>)> body;
    std::string error; // a prefix of the error text
  };
  // Replaces the value of one member and keeps its place. The value is raw JSON, so text needs its
  // own quotes. The inner lambda copies both strings because it outlives this call.
  auto with = [](std::string key, std::string value) {
    return [key, value](std::vector<std::pair<std::string, std::string>> ms) {
      for (auto &m : ms)
        if (m.first == key) m.second = value;
      return manifest_json(ms);
    };
  };
  // The rows altered after signing stay well formed, so only the signature can refuse them. In the
  // last row 63 bytes encode to 84 characters of sound base64, which leaves the length as the sole
  // fault.
  std::vector<Case> cases = {
      {"upper-case digest", with("sha256", "\"" + std::string(64, 'A') + "\""), "malformed manifest"},
      {"short digest", with("sha256", "\"" + DIGEST.substr(1) + "\""), "malformed manifest"},
      {"size 0", with("size", "0"), "malformed manifest"},
      {"size above 200 MiB", with("size", "209715201"), "malformed manifest"},
      {"five-part version", with("version", "\"0.8.0.0.1\""), "malformed manifest"},
      {"other artifact", with("artifact", "\"windows-app\""), "manifest is for windows-app, not macos-app"},
      {"size as 5.0", with("size", "5.0"), "invalid type: floating point `5.0`, expected u64"},
      {"size -1", with("size", "-1"), "invalid value: integer `-1`, expected u64"},
      {"size 1e3", with("size", "1e3"), "invalid type: floating point `1000.0`, expected u64"},
      {"size as text", with("size", "\"1234\""), "invalid type: string"},
      {"size twice",
       [](auto ms) {
         // The same value again: a repeated key is refused even when both copies agree.
         ms.push_back({"size", "1234"});
         return manifest_json(ms);
       },
       "duplicate field `size`"},
      {"missing key",
       [](auto ms) {
         ms.erase(ms.begin() + 2);
         return manifest_json(ms);
       },
       "missing field `sha256`"},
      {"trailing data", [](auto ms) { return manifest_json(ms) + " {}"; }, "trailing characters"},
      {"array form",
       [](auto ms) {
         std::string out = "[";
         for (std::size_t i = 0; i < ms.size(); ++i)
           out += (i ? "," : "") + ms[i].second;
         return out + "]";
       },
       "invalid type: sequence"},
      {"version changed after signing", with("version", "\"0.8.1\""), "signature does not match: update refused"},
      {"digest changed after signing", with("sha256", "\"1" + DIGEST.substr(1) + "\""),
       "signature does not match: update refused"},
      {"size changed after signing", with("size", "1235"), "signature does not match: update refused"},
      {"signature not base64", with("manifest_signature", "\"not base64!\""), "bad signature"},
      {"signature of 63 bytes", with("manifest_signature", "\"" + base64(std::string(63, 'x')) + "\""),
       "bad signature"},
  };
  for (const Case &c : cases) {
    auto r = check_text(c.body(members()));
    ASSERT_FALSE(r) << c.name;
    // Only as many characters as the row gives are compared, so a row may stop before the parser's
    // further details.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name << ": " << r.error();
  }
}

TEST_F(ManifestTest, SignatureByAnotherKeyRefused) {
  // The manifest is sound and properly signed, only not by the key it is checked against.
  TestKey other;
  RawManifest m = signed_manifest(other, "0.8.0", DIGEST, 1234);
  auto r = check_manifest(m, key.public_base64(), APP_VERSION);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signature does not match: update refused");
}

TEST_F(ManifestTest, CompiledInPlaceholderKeyRefusesEverything) {
  RawManifest m = signed_manifest(key, "0.8.0", DIGEST, 1234);
  // This text does not decode to a curve point, so the error names the key although the manifest
  // itself is good.
  auto r = check_manifest(m, "//////////////////////////////////////////8=", APP_VERSION);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad update key");
}

TEST_F(ManifestTest, OnlyNewerVersionsAnnounced) {
  struct Case {
    std::string version;
    bool announced;
  };
  for (const Case &c : std::vector<Case>{
           {"0.7.1", false}, {"0.7.1.0", false}, {"0.7.0", false}, {"0.7.10", true}, {"0.8", true}, {"1.0", true}}) {
    auto r = check_manifest(signed_manifest(key, c.version, DIGEST, 1), key.public_base64(), "0.7.1");
    EXPECT_EQ(r.ok(), c.announced) << c.version;
    if (!c.announced) {
      EXPECT_EQ(r.error(), c.version + " is not newer than 0.7.1");
    }
  }
}
