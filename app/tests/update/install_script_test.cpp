#include <gtest/gtest.h>

#include "test_support.hpp"
#include "update/admin_script.hpp"
#include "update/install_script.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::test;
namespace fs = std::filesystem;

namespace {

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

} // namespace

TEST(UpdateScript, GoldenTextWithSpacesAndQuotes) {
  std::string script = update_admin_script({"/private/var/folders/x y/T/tindrell-update-00/tindrell-macos.zip",
                                            std::string(64, 'a'), "0.8.0", "/Users/o'neil/My \"Apps\"/tindrell.app"});
  // A single quote cannot be escaped inside single quotes, so each one becomes '\'': close the
  // word, add an escaped quote, open it again.
  std::string P = R"x('/Users/o'\''neil/My "Apps"/tindrell.app')x";
  // The order of the commands is the point. The archive is copied into a folder of the script's
  // own and the copy is hashed, so a later change to the download has no effect. Digest and
  // version are checked before anything beside the bundle is touched, and if the final mv fails
  // the old bundle is moved back.
  std::string expected =
      R"x(set -e; D=$(mktemp -d /var/tmp/tindrell-update.XXXXXX); trap 'rm -rf "$D"' EXIT; )x"
      R"x(cp '/private/var/folders/x y/T/tindrell-update-00/tindrell-macos.zip' "$D/archive"; )x"
      R"x([ "$(/usr/bin/shasum -a 256 "$D/archive" | cut -d' ' -f1)" = )x"
      R"x('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' ]; )x"
      R"x(mkdir "$D/x"; /usr/bin/ditto -x -k "$D/archive" "$D/x"; )x"
      R"x(v=$(cat "$D/x/"'tindrell.app/Contents/Resources/VERSION'); v=${v#"${v%%[![:space:]]*}"}; )x"
      R"x(v=${v%"${v##*[![:space:]]}"}; [ "$v" = '0.8.0' ]; )x"
      R"x(NEW='/Users/o'\''neil/My "Apps"/.tindrell.app.new'; OLD='/Users/o'\''neil/My "Apps"/.tindrell.app.old'; )x"
      R"x(trap 'rm -rf "$D" "$NEW"' EXIT; rm -rf "$NEW" "$OLD"; /usr/bin/ditto "$D/x/"'tindrell.app' "$NEW"; )x"
      R"x(/usr/bin/xattr -cr "$NEW"; mv )x" +
      P + R"x( "$OLD"; mv "$NEW" )x" + P + R"x( || { mv "$OLD" )x" + P + R"x(; exit 1; }; rm -rf "$OLD"; /bin/bash )x" +
      P + R"x(/Contents/Resources/install-daemon.sh)x";
  EXPECT_EQ(script, expected);
}

// The script run by bash against a tree of its own, with stand-ins for the
// macOS programs it calls.
class UpdateScriptRun : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access("/usr/bin/unzip", X_OK) != 0 || ::access("/usr/bin/zip", X_OK) != 0)
      GTEST_SKIP() << "zip and unzip are needed for the stand-in ditto";
    root = tree.path();
    std::string r = root.string();
    // Accepts only the arguments the script is meant to pass and ends with 2 on others, so a
    // changed call fails the run.
    write_file(root / "bin/shasum", "#!/bin/bash\n[ \"$1 $2\" = \"-a 256\" ] || exit 2\nexec sha256sum \"$3\"\n", true);
    // Covers both uses of ditto: -x -k unpacks a zip, and two plain paths copy a tree. When the
    // file fail-copy exists, the copy leaves a partial target behind and fails, so the script's
    // cleanup has something to remove.
    write_file(root / "bin/ditto",
               "#!/bin/bash\n"
               "if [ \"$1\" = -x ]; then [ \"$2\" = -k ] || exit 2; exec unzip -q \"$3\" -d \"$4\"; fi\n"
               "if [ -e " +
                   r +
                   "/fail-copy ]; then mkdir -p \"$2\"; echo partial > \"$2/partial\"; exit 1; fi\n"
                   "exec cp -R \"$1\" \"$2\"\n",
               true);
    // Logs its arguments so that a test can see which path was cleared, or fails without a log
    // entry when fail-xattr exists.
    write_file(root / "bin/xattr",
               "#!/bin/bash\n[ -e " + r + "/fail-xattr ] && exit 1\necho \"$*\" >> " + r + "/xattr.log\n", true);
    fs::create_directories(root / "vartmp");

    // The folder name holds a single quote, double quotes, blanks and a command substitution, so a
    // path that is not quoted properly breaks the run.
    apps = root / "Apps/o'neil \"x\" $(y)";
    bundle = apps / "tindrell.app";
    make_bundle(bundle, "0.7.1\n", "old");
    // The carriage return and line feed have to be trimmed by the script before it compares the
    // version with 0.8.0.
    make_bundle(root / "src/tindrell.app", "0.8.0\r\n", "new");
    // Zipped from inside src, so that tindrell.app lies at the top of the archive, where the
    // script looks for it.
    auto zipped = run_tool(
        runner, "/bin/bash",
        {"-c", "cd " + shell_quote((root / "src").string()) + " && zip -qr ../tindrell-macos.zip tindrell.app"}, {});
    ASSERT_TRUE(zipped && zipped->succeeded());
    archive = root / "tindrell-macos.zip";
    digest = sha256_hex(read_file(archive));
  }

  // The bundle's installer appends its marker to installed.log, which shows afterwards whose
  // installer ran and how often. It needs no execute bit because the script passes it to
  // /bin/bash.
  void make_bundle(const fs::path &at, const std::string &version, const std::string &marker) {
    write_file(at / "Contents/Resources/VERSION", version);
    write_file(at / "Contents/MacOS/tindrell", marker);
    write_file(at / "Contents/Resources/install-daemon.sh",
               "echo " + marker + " >> " + shell_quote((root / "installed.log").string()) + "\n");
  }

  // Exit status of the script with the macOS paths moved into the tree.
  int run(const std::string &sha256, const std::string &version = "0.8.0") {
    std::string script = update_admin_script({archive, sha256, version, bundle});
    script = replace_all(script, "/usr/bin/shasum", (root / "bin/shasum").string());
    script = replace_all(script, "/usr/bin/ditto", (root / "bin/ditto").string());
    script = replace_all(script, "/usr/bin/xattr", (root / "bin/xattr").string());
    script = replace_all(script, "/var/tmp/", (root / "vartmp").string() + "/");
    auto r = run_tool(runner, "/bin/bash", {"-c", script}, {});
    EXPECT_TRUE(r) << r.error();
    // A script that could not be started or was ended by a signal gives -1, so it is never taken
    // for success.
    return r && r->signal == 0 ? r->exit_code : -1;
  }

  // The state each failure must leave: the old bundle complete and alone in its folder, no
  // installer run, and no work folder left in vartmp.
  void expect_old_app_untouched() {
    EXPECT_EQ(read_file(bundle / "Contents/Resources/VERSION"), "0.7.1\n");
    EXPECT_EQ(read_file(bundle / "Contents/MacOS/tindrell"), "old");
    EXPECT_EQ(list_dir(apps), std::vector<std::string>{"tindrell.app"});
    EXPECT_FALSE(fs::exists(root / "installed.log"));
    EXPECT_TRUE(list_dir(root / "vartmp").empty());
  }

  TempDir tree;
  fs::path root, apps, bundle, archive;
  std::string digest;
  tindrell::SystemProgramRunner runner;
};

TEST_F(UpdateScriptRun, ReplacesTheBundleAndRunsTheNewInstaller) {
  // A stage left by an earlier broken attempt is replaced.
  write_file(apps / ".tindrell.app.new/junk", "x");
  ASSERT_EQ(run(digest), 0);
  EXPECT_EQ(read_file(bundle / "Contents/Resources/VERSION"), "0.8.0\r\n");
  EXPECT_EQ(read_file(bundle / "Contents/MacOS/tindrell"), "new");
  EXPECT_EQ(read_file(root / "installed.log"), "new\n");
  // The attributes are cleared on the staged copy, before it takes the bundle's place.
  EXPECT_EQ(read_file(root / "xattr.log"), "-cr " + (apps / ".tindrell.app.new").string() + "\n");
  EXPECT_EQ(list_dir(apps), std::vector<std::string>{"tindrell.app"});
  EXPECT_TRUE(list_dir(root / "vartmp").empty());
}

TEST_F(UpdateScriptRun, DigestMismatchStopsBeforeAnythingIsRemoved) {
  EXPECT_NE(run(std::string(64, '0')), 0);
  expect_old_app_untouched();
}

TEST_F(UpdateScriptRun, VersionMismatchStopsBeforeAnythingIsRemoved) {
  // The digest is right and the archive holds 0.8.0, so only the version check can stop this run.
  EXPECT_NE(run(digest, "0.9.0"), 0);
  expect_old_app_untouched();
}

TEST_F(UpdateScriptRun, FailingCopyLeavesTheOldApp) {
  // Fails after part of the stage is written; the exit trap has to remove it.
  write_file(root / "fail-copy", "");
  EXPECT_NE(run(digest), 0);
  expect_old_app_untouched();
}

TEST_F(UpdateScriptRun, FailingAttributeClearLeavesTheOldApp) {
  // Here the stage is complete, but the old bundle has not been moved yet, so dropping the stage
  // is enough.
  write_file(root / "fail-xattr", "");
  EXPECT_NE(run(digest), 0);
  expect_old_app_untouched();
}
