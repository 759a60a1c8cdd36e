/*
 * Checks how the login item is kept as a property list under HOME. The tests pass an environment
 * holding only HOME, pointed at a fresh folder, so the item is written and removed there and not
 * in the real home. They compare the written text byte for byte and ask whether the item is
 * enabled before and after each change. The rest covers input that must do nothing: no bundle
 * path, no HOME, an item already gone, or a folder that cannot be made.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "core/login_item.hpp"
#include "temp_dir.hpp"

using namespace tindrell::app;
using namespace tindrell::app::testing;
namespace fs = std::filesystem;

namespace {

MapEnvironment with_home(std::string home) {
  return MapEnvironment(std::map<std::string, std::string>{{"HOME", std::move(home)}});
}

// The ampersand and the less-than sign are escaped, while the greater-than sign stays plain. The
// final newline is part of the comparison.
const char *const GOLDEN =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>Label</key><string>net.tindrell.app</string>\n"
    "  <key>ProgramArguments</key><array><string>/usr/bin/open</string><string>/Users/a &amp; b/&lt;x>/"
    "tindrell.app</string></array>\n"
    "  <key>RunAtLoad</key><true/>\n"
    "</dict>\n"
    "</plist>\n";

TEST(LoginItem, WritesTheNineLinesWithTheEscapedPath) {
  TempDir home;
  MapEnvironment env = with_home(home.path().string());
  EXPECT_FALSE(login_item_enabled(env));
  set_login_item(env, true, std::string("/Users/a & b/<x>/tindrell.app"));
  EXPECT_EQ(home.read("Library/LaunchAgents/net.tindrell.app.plist"), GOLDEN);
  EXPECT_TRUE(login_item_enabled(env));

  // Turning the item off needs no bundle path.
  set_login_item(env, false, std::nullopt);
  EXPECT_FALSE(login_item_enabled(env));
  set_login_item(env, false, std::nullopt); // already gone: nothing happens
  EXPECT_FALSE(fs::exists(home / "Library/LaunchAgents/net.tindrell.app.plist"));
}

TEST(LoginItem, PathsFollowHome) {
  EXPECT_EQ(login_item_path(with_home("/Users/me")),
            std::optional<std::string>("/Users/me/Library/LaunchAgents/net.tindrell.app.plist"));
  EXPECT_EQ(login_item_path(with_home("/Users/me/")),
            std::optional<std::string>("/Users/me/Library/LaunchAgents/net.tindrell.app.plist"));
  // An empty HOME still gives a path, relative to the working directory; only an unset HOME gives
  // none.
  EXPECT_EQ(login_item_path(with_home("")), std::optional<std::string>("Library/LaunchAgents/net.tindrell.app.plist"));
  EXPECT_EQ(login_item_path(MapEnvironment()), std::nullopt);
}

// The property list declares itself UTF-8, so the lone byte FF is replaced by U+FFFD instead of
// being copied into it.
TEST(LoginItem, InvalidUtf8InThePathIsReplaced) {
  EXPECT_NE(login_item_plist("/a\xFF.app").find("<string>/a\uFFFD.app</string>"), std::string::npos);
}

// Not even the parent folders are created.
TEST(LoginItem, TurningOnWithoutABundleWritesNothing) {
  TempDir home;
  MapEnvironment env = with_home(home.path().string());
  set_login_item(env, true, std::nullopt);
  EXPECT_FALSE(fs::exists(home / "Library"));
}

TEST(LoginItem, WithoutHomeNothingIsTouched) {
  MapEnvironment env;
  EXPECT_FALSE(login_item_enabled(env));
  set_login_item(env, true, std::string("/Applications/tindrell.app"));
  set_login_item(env, false, std::nullopt);
  remove_legacy_login_item(env);
  // The path is relative, so this looks in the working directory, where an unset HOME treated as
  // empty would have put the file.
  EXPECT_FALSE(fs::exists("Library/LaunchAgents/net.tindrell.app.plist"));
}

TEST(LoginItem, LegacyItemIsRemovedAndTheCurrentOneKept) {
  TempDir home;
  MapEnvironment env = with_home(home.path().string());
  home.write("Library/LaunchAgents/net.kestorine.app.plist", "old");
  home.write("Library/LaunchAgents/net.tindrell.app.plist", "current");
  remove_legacy_login_item(env);
  EXPECT_FALSE(fs::exists(home / "Library/LaunchAgents/net.kestorine.app.plist"));
  EXPECT_TRUE(fs::exists(home / "Library/LaunchAgents/net.tindrell.app.plist"));
  remove_legacy_login_item(env); // gone already: ignored
}

// A plain file named Library blocks the creation of the folders below it. The call must return
// without an exception, leaving the item off.
TEST(LoginItem, AnUnwritableFolderIsIgnored) {
  TempDir home;
  home.write("Library", "a file where the folder should be");
  MapEnvironment env = with_home(home.path().string());
  set_login_item(env, true, std::string("/Applications/tindrell.app"));
  EXPECT_FALSE(login_item_enabled(env));
}

} // namespace
