// Both escaping layers together: a fake osascript on PATH unwraps
// `do shell script "..."` as AppleScript would and runs the text under bash,
// inside a temporary tree.
#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "core/privileged.hpp"
#include "core/update_wiring.hpp"
#include "temp_dir.hpp"
#include "update/admin_script.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::testing;

namespace {

const std::string FAKE_OSASCRIPT = R"(#!/bin/bash
# osascript -e SCRIPT: runs the shell script of an administrator wrapper.
[ "$1" = -e ] || exit 2
script=$2
prefix='do shell script "'
suffix='" with administrator privileges'
[[ $script == "$prefix"*"$suffix" ]] || exit 3
inner=${script#"$prefix"}
inner=${inner%"$suffix"}
# AppleScript's string escapes: backslash-quote and backslash-backslash.
inner=$(printf '%s' "$inner" | perl -0777 -pe 's/\\(["\\])/$1/g')
exec /bin/bash -c "$inner"
)";

void make_executable(const TempDir &dir, const std::string &name, const std::string &text) {
  dir.write(name, text);
  ::chmod((dir / name).c_str(), 0755);
}

class AdminScriptBashTest : public ::testing::Test {
protected:
  AdminScriptBashTest() : path("PATH", dir / "bin" + ":" + std::string(std::getenv("PATH"))) {
    make_executable(dir, "bin/osascript", FAKE_OSASCRIPT);
    make_executable(dir, "bin/pfctl", "#!/bin/bash\necho \"pfctl $*\" >> " + dir / "log" + "\n");
  }
  TempDir dir;
  ScopedEnv path;
  ProcessRunner runner;
};

TEST_F(AdminScriptBashTest, AScriptPathWithQuotesSpacesAndSubstitutionsRunsAsIs) {
  std::string folder = "My \"App's\" $(touch pwned) `id` \\n.app/Contents/Resources";
  make_executable(dir, folder + "/install-daemon.sh",
                  "#!/bin/bash\necho \"ran with $# arguments\" >> \"$(dirname \"$0\")/../../../log\"\n");
  ASSERT_TRUE(run_admin_script(bash_command(dir / (folder + "/install-daemon.sh")), app_bridge(runner)));
  EXPECT_EQ(dir.read("log"), "ran with 0 arguments\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// Texts made mostly of what shells and AppleScript treat specially.
std::string hostile_text(std::mt19937 &rng) {
  static const std::string pieces[] = {"'", "\"", "\\", "$(", ")", "`", "\n", "\t", " ",   "$",     "*", ";", "&",
                                       "|", "<",  ">",  "!",  "#", "~", "{",  "}",  "\\'", "'\\''", "a", "Z", "9"};
  std::uniform_int_distribution<std::size_t> length(0, 24), pick(0, std::size(pieces) - 1);
  std::string text;
  for (std::size_t k = length(rng); k > 0; --k)
    text += pieces[pick(rng)];
  return text;
}

TEST_F(AdminScriptBashTest, RandomTextsComeBackUnchangedThroughBothLayers) {
  std::mt19937 rng(20261217);
  std::string out = dir / "out's \"file\"";
  for (int round = 0; round < 60; ++round) {
    std::string text = hostile_text(rng);
    auto plain = runner.run("/bin/bash", {"-c", "printf '%s' " + shell_quote(text)});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->stdout_text, text) << "bash alone, round " << round;
    ASSERT_TRUE(run_admin_script("printf '%s' " + shell_quote(text) + " > " + shell_quote(out), app_bridge(runner)))
        << "round " << round;
    EXPECT_EQ(dir.read("out's \"file\""), text) << "both layers, round " << round;
  }
}

TEST_F(AdminScriptBashTest, AFailingScriptReadsCancelled) {
  make_executable(dir, "fails.sh", "#!/bin/bash\nexit 7\n");
  auto r = run_admin_script(bash_command(dir / "fails.sh"), app_bridge(runner));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cancelled.");
}

TEST_F(AdminScriptBashTest, RestoreUsesTheClientOnlyWhenRootOwnsItAlone) {
  std::string client = dir / "usr local/bin/tindrell";
  make_executable(dir, "usr local/bin/tindrell", "#!/bin/bash\necho \"client $*\" >> " + dir / "log" + "\n");
  ASSERT_TRUE(run_admin_script(restore_command(client), app_bridge(runner)));
  if (::geteuid() == 0) {
    EXPECT_EQ(dir.read("log"), "client unblock\n");
    ::chmod(client.c_str(), 0775); // group-writable: no longer trusted
    std::filesystem::remove(dir / "log");
    ASSERT_TRUE(run_admin_script(restore_command(client), app_bridge(runner)));
  }
  EXPECT_EQ(dir.read("log"), "pfctl -a com.apple/tindrell -F all\n");
}

TEST_F(AdminScriptBashTest, RestoreWithoutTheClientFlushesTheAnchor) {
  ASSERT_TRUE(run_admin_script(restore_command(dir / "absent/tindrell"), app_bridge(runner)));
  EXPECT_EQ(dir.read("log"), "pfctl -a com.apple/tindrell -F all\n");
}

} // namespace
