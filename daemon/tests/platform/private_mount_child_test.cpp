#include "platform/private_mount_child.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tindrell::platform {
namespace {

TEST(FindProgram, OnlyAbsoluteFoldersOfThePath) {
  namespace fs = std::filesystem;
  std::string templ = (fs::temp_directory_path() / "find-program.XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  for (const char *sub : {"relative", "absolute"}) {
    fs::create_directory(dir / sub);
    std::ofstream(dir / sub / "engine-tool") << "#!/bin/sh\n";
    ::chmod((dir / sub / "engine-tool").c_str(), 0755);
  }
  const fs::path old_cwd = fs::current_path();
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::current_path(dir);
  ::setenv("PATH", ("relative::" + (dir / "absolute").string()).c_str(), 1);
  EXPECT_EQ(find_program("engine-tool"), (dir / "absolute" / "engine-tool").string());
  EXPECT_EQ(find_program("missing-tool"), std::nullopt);
  EXPECT_EQ(find_program((dir / "relative" / "engine-tool").string()), (dir / "relative" / "engine-tool").string());
  ::setenv("PATH", old_path.c_str(), 1);
  fs::current_path(old_cwd);
  fs::remove_all(dir);
}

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

} // namespace
} // namespace tindrell::platform
