// Both escaping layers together: a fake osascript on PATH unwraps
// `do shell script "..."` as AppleScript would and runs the text under bash,
// inside a temporary tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "core/privileged.hpp"
#include "core/quitting_runner.hpp"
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
  SystemProgramRunner system;
  QuittingRunner runner{system};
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
    auto plain = runner.run(ProgramSpec{"/bin/bash", {"-c", "printf '%s' " + shell_quote(text)}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->out, text) << "bash alone, round " << round;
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

constexpr uid_t NOBODY = 65534;

// Root runs the client only when no one else could have put a program at its
// path: root owns the client, its folder and every folder above, and neither
// group nor others may write any of them, except that a folder above may be a
// sticky one like /tmp, where no one else may rename what root put there.
TEST_F(AdminScriptBashTest, RestoreUsesTheClientOnlyWhenRootAloneControlsItAndItsFolders) {
  struct Case {
    const char *name;
    mode_t parent_mode;
    uid_t parent_owner;
    mode_t folder_mode;
    uid_t folder_owner;
    mode_t client_mode;
    bool trusted;
  };
  const Case cases[] = {
      {"root's client in root's folder", 0755, 0, 0755, 0, 0755, true},
      {"group-writable client", 0755, 0, 0755, 0, 0775, false},
      {"others may write the client", 0755, 0, 0755, 0, 0757, false},
      {"folder of another user", 0755, 0, 0755, NOBODY, 0755, false},
      {"group-writable folder", 0755, 0, 0775, 0, 0755, false},
      {"folder anyone may write", 0755, 0, 01777, 0, 0755, false},
      {"folder above of another user", 0755, NOBODY, 0755, 0, 0755, false},
      {"group-writable folder above", 0775, 0, 0755, 0, 0755, false},
      {"folder above anyone may write", 0757, 0, 0755, 0, 0755, false},
      {"sticky folder above", 01777, 0, 0755, 0, 0755, true},
  };
  for (const Case &c : cases) {
    std::string parent = std::string("usr local/") + c.name;
    std::string folder = parent + "/bin";
    std::string client = dir / (folder + "/tindrell");
    make_executable(dir, folder + "/tindrell", "#!/bin/bash\necho \"client $*\" >> " + dir / "log" + "\n");
    ::chmod(client.c_str(), c.client_mode);
    ::chmod((dir / folder).c_str(), c.folder_mode);
    ::chmod((dir / parent).c_str(), c.parent_mode);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((dir / folder).c_str(), c.folder_owner, 0), 0) << c.name;
      ASSERT_EQ(::chown((dir / parent).c_str(), c.parent_owner, 0), 0) << c.name;
    }
    std::filesystem::remove(dir / "log");
    ASSERT_TRUE(run_admin_script(restore_command(client), app_bridge(runner))) << c.name;
    // Only root can make a program of root's; elsewhere every case falls back.
    bool runs_client = c.trusted && ::geteuid() == 0;
    EXPECT_EQ(dir.read("log"), runs_client ? "client unblock\n" : "pfctl -a com.apple/tindrell -F all\n") << c.name;
  }
}

// Swaps two names in one folder as fast as it can, with renameat2's atomic
// exchange, until the stop file appears. Writes the ready file once it runs.
const char *const SWAPPER = R"(
import ctypes, os, sys
a, b, stop, ready = sys.argv[1:5]
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE, AT_FDCWD = 2, -100
open(ready, "w").close()
while not os.path.exists(stop):
    libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE)
)";

// The restore command, run by root again and again, while an ordinary user
// swaps root's client with a program of their own wherever they may write:
// in the client's folder, or one folder up, the whole folder. The user's
// program must never run.
TEST_F(AdminScriptBashTest, RestoreNeverRunsAProgramAnotherUserSwapsIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const int runs = 300;
  const char *race = R"(
command=$1 a=$2 b=$3 signals=$4 runs=$5 swapper=$6
setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 -c "$swapper" "$a" "$b" "$signals/stop" "$signals/ready" &
swapper=$!
for _ in $(seq 1 600); do [ -e "$signals/ready" ] || ! kill -0 $swapper 2>/dev/null && break; sleep 0.05; done
[ -e "$signals/ready" ] || { echo "the swapper never started" >&2; kill $swapper; exit 1; }
for _ in $(seq 1 "$runs"); do /bin/bash -c "$command"; done
touch "$signals/stop"
wait
)";
  ::chmod(dir.path().c_str(), 0755); // the user must reach their folder
  struct Case {
    const char *name;
    uid_t folder_owner;
    uid_t parent_owner;
    bool swap_folders; // the user swaps the client's whole folder, one up
  };
  for (const Case &c : {Case{"root-only", 0, 0, false}, Case{"user-owned", NOBODY, 0, false},
                        Case{"user-owned parent", 0, NOBODY, true}}) {
    std::string base = dir / c.name;
    std::string folder = base + "/bin";
    std::string log = base + "/log";
    make_executable(dir, std::string(c.name) + "/bin/tindrell", "#!/bin/bash\necho client >> '" + log + "'\n");
    const std::string mine = c.swap_folders ? "/mine/tindrell" : "/bin/mine";
    make_executable(dir, std::string(c.name) + mine, "#!/bin/bash\necho \"swapped $(id -u)\" >> '" + log + "'\n");
    ASSERT_EQ(::chown((base + mine).c_str(), NOBODY, NOBODY), 0);
    if (c.swap_folders) {
      ASSERT_EQ(::chown((base + "/mine").c_str(), NOBODY, NOBODY), 0);
    }
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chown(base.c_str(), c.parent_owner, c.parent_owner), 0);
    std::string signals = base + "/signals"; // the swapper's stop and ready files
    std::filesystem::create_directory(signals);
    ASSERT_EQ(::chown(signals.c_str(), NOBODY, NOBODY), 0);
    const std::string a = c.swap_folders ? folder : folder + "/tindrell";
    const std::string b = c.swap_folders ? base + "/mine" : folder + "/mine";
    auto r = runner.run(ProgramSpec{
        "/bin/bash",
        {"-c", race, "race", restore_command(folder + "/tindrell"), a, b, signals, std::to_string(runs), SWAPPER}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->succeeded()) << r->err;
    std::ifstream in(log);
    int swapped = 0, client = 0;
    for (std::string line; std::getline(in, line);)
      (line == "client" ? client : swapped) += 1;
    std::printf("%s folder: %d of %d runs as root ran the user's program, %d ran root's client\n", c.name, swapped,
                runs, client);
    EXPECT_EQ(swapped, 0) << c.name;
  }
}

TEST_F(AdminScriptBashTest, RestoreWithoutTheClientFlushesTheAnchor) {
  ASSERT_TRUE(run_admin_script(restore_command(dir / "absent/tindrell"), app_bridge(runner)));
  EXPECT_EQ(dir.read("log"), "pfctl -a com.apple/tindrell -F all\n");
}

} // namespace
