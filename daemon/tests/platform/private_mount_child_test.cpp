/*
 * Exercises program lookup, environment overrides and starting a child in its own mount namespace.
 * The first two tests change PATH, the working directory or variables of the whole process and put
 * them back or unset them. The mount test uses the same lookup and environment helpers to start a
 * real sleep process, then reads the kernel's mountinfo to compare what the child and its parent
 * see.
 */
#include "platform/private_mount_child.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace tindrell::platform {
namespace {

TEST(FindProgram, OnlyAbsoluteFoldersOfThePath) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X characters in place, so the path needs a writable string.
  std::string templ = (fs::temp_directory_path() / "find-program.XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  for (const char *sub : {"relative", "absolute"}) {
    fs::create_directory(dir / sub);
    std::ofstream(dir / sub / "engine-tool") << "#!/bin/sh\n";
    ::chmod((dir / sub / "engine-tool").c_str(), 0755);
  }
  const fs::path old_cwd = fs::current_path();
  // Copied into a string because the later setenv can invalidate the pointer getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // From here the PATH entry "relative" really leads to an executable engine-tool, so a lookup
  // that accepted relative entries would return the wrong one.
  fs::current_path(dir);
  ::setenv("PATH", ("relative::" + (dir / "absolute").string()).c_str(), 1);
  EXPECT_EQ(find_program("engine-tool"), (dir / "absolute" / "engine-tool").string());
  EXPECT_EQ(find_program("missing-tool"), std::nullopt);
  // An absolute path is returned as given, though its folder is not an absolute entry of PATH.
  EXPECT_EQ(find_program((dir / "relative" / "engine-tool").string()), (dir / "relative" / "engine-tool").string());
  ::setenv("PATH", old_path.c_str(), 1);
  // Leave the folder before it is deleted, or the process would keep a working directory that no
  // longer exists.
  fs::current_path(old_cwd);
  fs::remove_all(dir);
}

// GOMAXPROCSX begins with the overridden key, so matching by bare prefix instead of the whole name
// would lose it.
TEST(EnvironmentWith, OverridesReplaceTheirKeysOnly) {
  ::setenv("GOMAXPROCS", "7", 1);
  ::setenv("GOMAXPROCSX", "keep", 1);
  auto env = environment_with({"GOMAXPROCS=2"});
  EXPECT_EQ(std::count(env.begin(), env.end(), "GOMAXPROCS=2"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "GOMAXPROCS=7"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "GOMAXPROCSX=keep"), 1);
  ::unsetenv("GOMAXPROCS");
  ::unsetenv("GOMAXPROCSX");
}

// The mount points listed in a mountinfo file (the fifth field).
std::vector<std::string> mount_points(const std::string &mountinfo) {
  // A file that can't be opened gives an empty list, the same as one with no mounts.
  std::ifstream in(mountinfo);
  std::vector<std::string> points;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) points.push_back(point);
  }
  return points;
}

bool has(const std::vector<std::string> &points, const std::string &point) {
  return std::find(points.begin(), points.end(), point) != points.end();
}

// A disk that the user unmounts while the child runs must be gone from the
// child's view too (or it stays busy there), while the child's own bind mount
// stays out of everyone else's. Runs on a thread with a mount and network
// namespace of its own, on tmpfs mounts in a temporary folder, so nothing of
// the machine's own mounts changes.
TEST(StartInPrivateMount, UnmountsReachTheChildWhileItsBindMountStaysInside) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  auto sleep = find_program("sleep");
  if (!sleep) GTEST_SKIP() << "needs sleep on PATH";
  std::string templ = (fs::temp_directory_path() / "private-mount.XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path base = templ;

  // unshare moves only the calling thread, so the test's main thread keeps its namespaces. A
  // failed ASSERT returns from this lambda alone.
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << std::strerror(errno);
    // The new namespace starts as a copy whose mounts may still be shared with the original;
    // making them private first keeps the mounts below from spreading there.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // A shared parent, as the system's own mounts are.
    ASSERT_EQ(::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    // Unmounting disk is an event on its parent mount, so this one must be shared for it to reach
    // the child's copy.
    ASSERT_EQ(::mount(nullptr, base.c_str(), nullptr, MS_SHARED, nullptr), 0) << std::strerror(errno);
    for (const char *sub : {"disk", "private", "point"})
      fs::create_directory(base / sub);
    const std::string disk = base / "disk", point = base / "point";
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);

    auto child =
        start_in_private_mount({*sleep, {"sleep", "60"}, environment_with({}), (base / "private").string(), point});
    ASSERT_TRUE(child) << child.error();
    const std::string child_mounts = "/proc/" + std::to_string(child->pid) + "/mountinfo";
    EXPECT_TRUE(has(mount_points(child_mounts), disk));
    EXPECT_TRUE(has(mount_points(child_mounts), point));

    // With no flags the unmount fails if the disk is busy, where MNT_DETACH would hide that.
    EXPECT_EQ(::umount2(disk.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_FALSE(has(mount_points(child_mounts), disk)) << "the unmounted disk stays mounted in the child";
    // Also proves the child's list could still be read, so the missing disk above isn't just an
    // empty result.
    EXPECT_TRUE(has(mount_points(child_mounts), point));
    // thread-self is needed because /proc/self would show the main thread's namespace.
    EXPECT_FALSE(has(mount_points("/proc/thread-self/mountinfo"), point)) << "the child's bind mount leaked out";

    ::kill(child->pid, SIGKILL);
    int status = 0;
    // Reaps the killed child, trying again when a signal interrupts the wait.
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::umount2(base.c_str(), MNT_DETACH);
  }).join();
  fs::remove_all(base);
}

} // namespace
} // namespace tindrell::platform
