/*
 * Drives install_update from the download to the restart with no real tool, prompt or exit. A
 * FakeRunner plays curl and ditto, and InstallHooks record the administrator scripts, notices and
 * exit codes. The fixture starts out ready for a successful update; a test changes one field,
 * calls install() and checks what was recorded. The temporary folder must be gone after success
 * and failure alike, so what happens inside it is captured while the fakes run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.hpp"
#include "update/admin_script.hpp"
#include "update/install.hpp"
#include "update/install_script.hpp"
#include "update/temp_folder.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::test;
namespace fs = std::filesystem;

namespace {

const std::string ARCHIVE = "PK\x03\x04 pretend archive bytes \x00\xff";

class InstallTest : public ::testing::Test {
public:
  // The lambdas capture this and read the fields when they are called, so a test can change
  // download, version_file or bundle after construction and still affect the next install().
  InstallTest() {
    update = UpdateInfo{"0.8.0", sha256_hex(ARCHIVE), ARCHIVE.size()};
    runner.scripts["/usr/bin/curl"] = [this](const auto &) { return exited(0, download); };
    runner.scripts["/usr/bin/ditto"] = [this](const std::vector<std::string> &args) -> FakeRunner::Answer {
      // The archive is already written and its folder private.
      archive_seen = read_file(args.at(2));
      struct stat st {};
      ::stat(fs::path(args.at(2)).parent_path().c_str(), &st);
      // Keeps only the permission bits. Mode and content are noted here because the folder is
      // already deleted when install() returns.
      folder_mode = st.st_mode & 0777;
      // Plays the unpacking by writing only the file that install_update reads back; an unset
      // version_file gives an archive without a VERSION.
      if (version_file) write_file(fs::path(args.at(3)) / "tindrell.app/Contents/Resources/VERSION", *version_file);
      return exited(ditto_status);
    };
    hooks.temp_root = temp.path();
    // Leaves the text unchanged, so the recorded command can be compared with the output of
    // update_admin_script directly.
    hooks.app.applescript_escape = [](std::string_view s) { return std::string(s); };
    hooks.app.app_bundle_path = [this] { return bundle; };
    hooks.app.run_osascript = [this](const std::string &script) -> std::optional<std::string> {
      scripts.push_back(script);
      // The administrator script sees the download still in place.
      archive_in_place = fs::exists(archive_path_in(script));
      return osascript_answer;
    };
    hooks.post_notice = [this](std::string text) { notices.push_back(std::move(text)); };
    // Only records the status, so install_update returns to the test instead of ending the
    // process.
    hooks.exit_process = [this](int status) { exits.push_back(status); };
  }

  // Takes the text between "cp '" and the next single quote; 4 is the length of that opening. It
  // relies on a path without single quotes, since shell_quote would break such a path into pieces.
  static fs::path archive_path_in(const std::string &script) {
    auto from = script.find("cp '") + 4;
    return script.substr(from, script.find('\'', from) - from);
  }

  Result<void> install() { return install_update(update, context, hooks); }

  TempDir temp;
  FakeRunner runner;
  // Initialized from runner, which therefore has to be declared above it.
  UpdateContext context{runner, {}, "https://updates.test", ""};
  InstallHooks hooks;
  UpdateInfo update;
  std::string download = ARCHIVE;
  std::optional<std::string> version_file = "0.8.0\n";
  int ditto_status = 0;
  std::optional<std::string> bundle = "/Applications/tindrell.app";
  std::optional<std::string> osascript_answer = "";

  std::string archive_seen;
  unsigned folder_mode = 0;
  bool archive_in_place = false;
  std::vector<std::string> scripts, notices;
  std::vector<int> exits;
};

} // namespace

TEST_F(InstallTest, SuccessRunsTheScriptStartsTheNewAppAndExits) {
  ASSERT_TRUE(install());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(archive_seen, ARCHIVE);
  EXPECT_EQ(folder_mode, 0700u);
  EXPECT_TRUE(archive_in_place);

  // Three calls in a fixed order: curl downloads, ditto unpacks, open starts the new app. The
  // administrator script is not among them because it goes through the hook.
  ASSERT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(runner.calls[0].args.back(), "https://updates.test/download/tindrell-macos.zip");
  // Argument 6 is the value after --max-filesize. For the archive it is the size from the
  // manifest, and the limit on the output read is the same number.
  EXPECT_EQ(runner.calls[0].args[6], std::to_string(ARCHIVE.size()));
  EXPECT_EQ(runner.calls[0].stdout_limit, ARCHIVE.size());
  const auto &ditto = runner.calls[1];
  EXPECT_FALSE(ditto.capture);
  ASSERT_EQ(ditto.args.size(), 4u);
  fs::path folder = fs::path(ditto.args[2]).parent_path();
  EXPECT_EQ(folder.parent_path(), temp.path());
  std::string name = folder.filename();
  EXPECT_EQ(name.substr(0, 16), "tindrell-update-");
  // 16 characters of prefix plus 32 random-looking hex digits make 48.
  EXPECT_EQ(name.size(), 48u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 16), std::string::npos);
  EXPECT_EQ(ditto.args, (std::vector<std::string>{"-x", "-k", (folder / "tindrell-macos.zip").string(),
                                                  (folder / "unpacked").string()}));

  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], "do shell script \"" +
                            update_admin_script(
                                {folder / "tindrell-macos.zip", update.sha256, "0.8.0", "/Applications/tindrell.app"}) +
                            "\" with administrator privileges");
  EXPECT_TRUE(runner.calls[2].started);
  EXPECT_EQ(runner.calls[2].program, "/usr/bin/open");
  // -n asks for a new instance; without it open would only bring the copy that is still running to
  // the front.
  EXPECT_EQ(runner.calls[2].args, (std::vector<std::string>{"-n", "/Applications/tindrell.app"}));
  EXPECT_TRUE(list_dir(temp.path()).empty());
}

TEST_F(InstallTest, DownloadNotMatchingTheManifestMakesNoFolder) {
  // The first body is one byte short. The second has the right length and a wrong first byte, so
  // only its digest gives it away.
  for (std::string body : {ARCHIVE.substr(1), "X" + ARCHIVE.substr(1)}) {
    download = body;
    notices.clear();
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(notices, std::vector<std::string>{
                           "Update failed: the download does not match the signed manifest: update refused"});
    // curl is still the last call, so nothing was unpacked from the refused download.
    EXPECT_EQ(runner.calls.back().program, "/usr/bin/curl");
    EXPECT_TRUE(list_dir(temp.path()).empty());
  }
  EXPECT_TRUE(exits.empty());
}

TEST_F(InstallTest, DownloadFailureShowsCurlsText) {
  runner.scripts["/usr/bin/curl"] = [](const auto &) {
    return exited(6, "", "curl: (6) Could not resolve host: updates.test\n");
  };
  ASSERT_FALSE(install());
  EXPECT_EQ(notices, std::vector<std::string>{"Update failed: download failed: curl: (6) Could not resolve host: "
                                              "updates.test"});
}

// Each failure after the folder exists: its notice, no prompt or a refused
// one, no exit, and the folder gone.
TEST_F(InstallTest, FailuresAfterTheFolderRemoveIt) {
  // arrange breaks one thing in a working fixture. prompts is the number of administrator scripts
  // expected: 0 when the failure comes before the password prompt, 1 when the prompt itself is
  // refused.
  struct Case {
    const char *name;
    std::function<void(InstallTest &)> arrange;
    std::string notice;
    std::size_t prompts;
  };
  // A missing VERSION and one that is not valid UTF-8 both count as no version, which leaves the
  // gap before the comma in their notices.
  std::vector<Case> cases = {
      {"unpack fails", [](InstallTest &t) { t.ditto_status = 1; }, "Update failed: could not unpack the update", 0},
      {"no VERSION", [](InstallTest &t) { t.version_file.reset(); },
       "Update failed: the archive holds version , not 0.8.0", 0},
      {"other version", [](InstallTest &t) { t.version_file = "0.7.9\n"; },
       "Update failed: the archive holds version 0.7.9, not 0.8.0", 0},
      {"VERSION not UTF-8", [](InstallTest &t) { t.version_file = "0.8.0\xff"; },
       "Update failed: the archive holds version , not 0.8.0", 0},
      {"no bundle", [](InstallTest &t) { t.bundle.reset(); },
       "Update failed: tindrell must run from its .app to update", 0},
      {"prompt cancelled", [](InstallTest &t) { t.osascript_answer.reset(); }, "Update failed: Cancelled.", 1},
  };
  for (const Case &c : cases) {
    InstallTest &t = *this;
    // All cases share one fixture, so what an earlier case broke is set right again before the
    // next one is arranged.
    t.ditto_status = 0;
    t.version_file = "0.8.0\n";
    t.bundle = "/Applications/tindrell.app";
    t.osascript_answer = "";
    t.notices.clear();
    t.scripts.clear();
    c.arrange(t);
    ASSERT_FALSE(install()) << c.name;
    EXPECT_EQ(notices, std::vector<std::string>{c.notice}) << c.name;
    EXPECT_EQ(scripts.size(), c.prompts) << c.name;
    EXPECT_TRUE(list_dir(temp.path()).empty()) << c.name;
    // The last recorded call was not a start, so the new app is not opened after a failure.
    EXPECT_FALSE(runner.calls.back().started) << c.name;
  }
  EXPECT_TRUE(exits.empty());
}

// The documented form, a trailing line feed, and the blanks and line ends the
// root-side check trims the same way.
TEST_F(InstallTest, VersionFileBlanksAtTheEndsAreIgnored) {
  for (std::string text : {"0.8.0", "0.8.0\n", "0.8.0\r\n", " 0.8.0 \n\n"}) {
    version_file = text;
    // exits collects over all rounds, so it is cleared to show that each text alone leads to one
    // exit with 0.
    exits.clear();
    ASSERT_TRUE(install()) << text;
    EXPECT_EQ(exits, std::vector<int>{0});
  }
}

TEST_F(InstallTest, MissingTemporaryFolderIsReported) {
  // The parent folder does not exist, so creating the private folder inside it fails, and the
  // system's text ends up in the notice.
  hooks.temp_root = temp.path() / "gone";
  ASSERT_FALSE(install());
  EXPECT_EQ(notices, std::vector<std::string>{"Update failed: temp folder: No such file or directory"});
}

TEST(UserTempFolder, TmpdirFirstThenTheSystemsFolder) {
  // TMPDIR is taken as it stands, including the slash at its end, and wins although HOME is set
  // too.
  const MapEnvironment tmpdir({{"TMPDIR", "/private/var/folders/ab/T/"}, {"HOME", "/Users/x"}});
  EXPECT_EQ(user_temp_folder(tmpdir), fs::path("/private/var/folders/ab/T/"));
#ifndef _CS_DARWIN_USER_TEMP_DIR
  // Checked only where the system has no per-user folder setting. On macOS the answer would depend
  // on the user who runs the test.
  EXPECT_EQ(user_temp_folder(MapEnvironment({{"HOME", "/Users/x"}})), fs::path("/tmp"));
#endif
}
