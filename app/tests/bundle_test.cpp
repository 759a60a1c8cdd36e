/*
 * Tests how the app finds its own bundle from the path of the running program, and how it checks
 * that a path exists. The bundle rule takes the existence check as a function, so the table can
 * play a Mac with or without a copy in /Applications. The other tests use real files and the test
 * program itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/bundle.hpp"
#include "temp_dir.hpp"

using namespace tindrell::app;
using namespace tindrell::app::testing;
namespace fs = std::filesystem;

namespace {

struct BundleCase {
  std::string executable;
  bool applications_copy;
  std::optional<std::string> bundle;
};

// The bundle is the directory above Contents/MacOS, and its name must end in lower-case .app with
// something before it: "/x.app" passes, "/a/.app" and "/a/X.APP" do not. macOS may run a
// downloaded app from a random AppTranslocation path; the answer is then the copy in
// /Applications, if there is one. The last row shows that a wrong bundle name gives nothing even
// when that copy exists.
TEST(AppBundlePath, FromTheExecutablePath) {
  const std::optional<std::string> none;
  for (const BundleCase &c : {
           BundleCase{"/Applications/tindrell.app/Contents/MacOS/tindrell", false, "/Applications/tindrell.app"},
           BundleCase{"/Users/me/Apps/My Tools/x.y.app/Contents/MacOS/tindrell", false,
                      "/Users/me/Apps/My Tools/x.y.app"},
           BundleCase{"/a/.app/Contents/MacOS/tindrell", false, none},
           BundleCase{"/a/X.APP/Contents/MacOS/tindrell", false, none},
           BundleCase{"/a/X.App/Contents/MacOS/tindrell", false, none},
           BundleCase{"/a/tindrell/Contents/MacOS/tindrell", false, none},
           BundleCase{"/a/tindrell.app.bak/Contents/MacOS/tindrell", false, none},
           BundleCase{"/x.app/Contents/MacOS/tindrell", false, "/x.app"},
           BundleCase{"/Contents/MacOS/tindrell", false, none},
           BundleCase{"/MacOS/tindrell", false, none},
           BundleCase{"/tindrell", false, none},
           BundleCase{"/private/var/folders/zz/T/AppTranslocation/1A2B/d/tindrell.app/Contents/MacOS/tindrell", true,
                      "/Applications/tindrell.app"},
           BundleCase{"/private/var/folders/zz/T/AppTranslocation/1A2B/d/tindrell.app/Contents/MacOS/tindrell", false,
                      none},
           BundleCase{"/private/var/folders/zz/T/AppTranslocation/1A2B/d/other.txt/Contents/MacOS/tindrell", true,
                      none},
       }) {
    std::set<std::string> looked_up;
    auto exists = [&](const std::string &path) {
      looked_up.insert(path);
      return c.applications_copy && path == "/Applications/tindrell.app";
    };
    EXPECT_EQ(bundle_path_for_executable(c.executable, exists), c.bundle) << c.executable;
  }
}

TEST(PathExists, FollowsLinksAndReadsOnlyMetadata) {
  TempDir dir;
  dir.write("plist", "x");
  fs::create_symlink(dir / "plist", dir / "good-link");
  fs::create_symlink(dir / "missing", dir / "dangling-link");
  dir.write("locked/inside", "x");
  // Takes all rights from the file but leaves its directory searchable, which is enough for
  // reading metadata.
  fs::permissions(dir / "locked/inside", fs::perms::none);
  EXPECT_TRUE(path_exists(dir / "plist"));
  EXPECT_TRUE(path_exists(dir / "good-link"));
  EXPECT_FALSE(path_exists(dir / "dangling-link"));
  EXPECT_FALSE(path_exists(dir / "missing"));
  EXPECT_TRUE(path_exists(dir / "locked/inside")); // unreadable, but its metadata is there
  EXPECT_FALSE(path_exists(""));
}

// The test program does not run from a Contents/MacOS directory, so there is neither a bundle nor
// a resource path.
TEST(AppBundlePath, TheTestProgramIsNotInABundle) {
  EXPECT_EQ(app_bundle_path(), std::nullopt);
  EXPECT_EQ(resource_path("VERSION"), std::nullopt);
}

} // namespace
