#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

TEST(BundleLayout, HoldsTheAppItsVersionAndTheScripts) {
  fs::path contents = fs::path(BUNDLE_DIR) / "Contents";
  EXPECT_TRUE(fs::is_regular_file(contents / "MacOS/tindrell"));
  std::ifstream version(contents / "Resources/VERSION", std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(version), {});
  EXPECT_EQ(text, "0.7.1\n");
  // The install script refuses a bundle without the service or the client.
  for (const char *file : {"install-daemon.sh", "uninstall.sh", "tindrell-daemon", "tindrell"}) {
    EXPECT_TRUE(fs::is_regular_file(contents / "Resources" / file)) << file;
  }
}

} // namespace
