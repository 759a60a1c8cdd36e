/*
 * Runs the update check against a scripted curl: one check with a signed manifest, then the
 * endless loop with its waits and its way out, and finally the version comparison that tells
 * whether the network service is outdated. TestKey signs the manifests, and its public half goes
 * into UpdateContext, so both must come from the same key.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "update/check.hpp"
#include "update/service_outdated.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::test;

namespace {

const std::string DIGEST(64, 'e');

} // namespace

TEST(CheckForUpdate, FetchesTheManifestWithExactCurlArguments) {
  TestKey key;
  FakeRunner runner;
  runner.scripts["/usr/bin/curl"] = [&](const auto &) {
    return exited(0, to_json(signed_manifest(key, "0.8", DIGEST, 77)));
  };
  UpdateContext context{runner, {}, "https://updates.test", key.public_base64()};
  auto r = check_update_once(context);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), (UpdateInfo{"0.8", DIGEST, 77}));
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].args,
            (std::vector<std::string>{"-fsSL", "--max-time", "300", "--proto", "=https,http", "--max-filesize", "65536",
                                      "https://updates.test/download/latest.json"}));
  // The same limit as --max-filesize, applied to the output that is read, because curl cannot know
  // the size in advance when the server does not announce it.
  EXPECT_EQ(runner.calls[0].stdout_limit, 65536u);
}

// Failures are silent and followed by the wait; the same newer version is
// announced after every wait; a failed post ends the thread.
TEST(CheckForUpdate, LoopWaitsAfterEveryCheckAndEndsWhenPostFails) {
  TestKey key;
  FakeRunner runner;
  int fetches = 0;
  // Fetch 1 fails in curl, fetch 2 returns JSON that is no complete manifest, and fetches 3 and 4
  // return a valid one.
  runner.scripts["/usr/bin/curl"] = [&](const auto &) -> FakeRunner::Answer {
    ++fetches;
    if (fetches == 1) return exited(22, "", "curl: (22) The requested URL returned error: 503\n");
    if (fetches == 2) return exited(0, "{\"artifact\": \"macos-app\"}");
    return exited(0, to_json(signed_manifest(key, "0.9", DIGEST, 5)));
  };
  UpdateContext context{runner, {}, "https://updates.test", key.public_base64()};
  std::vector<UpdateInfo> posted;
  std::vector<std::chrono::seconds> sleeps;
  check_for_update(
      context,
      [&](const UpdateInfo &info) {
        posted.push_back(info);
        // True after the first post and false after the second, which is what ends the loop.
        return posted.size() < 2;
      },
      [&](std::chrono::seconds s) { sleeps.push_back(s); });
  EXPECT_EQ(fetches, 4);
  EXPECT_EQ(posted, (std::vector<UpdateInfo>{{"0.9", DIGEST, 5}, {"0.9", DIGEST, 5}}));
  // Four checks but three waits, since the refused post returns before sleeping. 21600 seconds are
  // six hours.
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(3, std::chrono::seconds(21600)));
}

// A missing status or an error string says nothing about the version and gives false. Otherwise
// 0.7.1 is the lowest version here that passes: 0.7.0 is outdated, and so is "dev", which has no
// number to compare.
TEST(ServiceOutdated, ComparesTheReportedVersion) {
  auto with_version = [](std::string v) {
    Status s;
    s.version = std::move(v);
    return std::optional<std::variant<Status, std::string>>(s);
  };
  EXPECT_FALSE(is_service_outdated(std::nullopt));
  EXPECT_FALSE(
      is_service_outdated(std::optional<std::variant<Status, std::string>>(std::string("daemon not running"))));
  EXPECT_FALSE(is_service_outdated(with_version("0.7.1")));
  EXPECT_FALSE(is_service_outdated(with_version("0.8")));
  EXPECT_FALSE(is_service_outdated(with_version("1.x")));
  EXPECT_TRUE(is_service_outdated(with_version("0.7.0")));
  EXPECT_TRUE(is_service_outdated(with_version("")));
  EXPECT_TRUE(is_service_outdated(with_version("dev")));
}
