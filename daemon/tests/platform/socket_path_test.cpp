// Both listeners take the paths the clients can reach and no longer ones:
// the socket address holds fewer bytes on the target platform than here.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/control_socket.hpp"
#include "platform/unix_socket.hpp"
#include "tindrell/os_error.hpp"
#include "tindrell/unix_socket.hpp"

namespace tindrell::platform {
namespace {

struct Listener {
  const char *name;
  std::function<Result<UniqueFd>(const std::string &)> listen;
  friend void PrintTo(const Listener &l, std::ostream *out) { *out << l.name; }
};

class SocketPathTest : public ::testing::TestWithParam<Listener> {
protected:
  void SetUp() override {
    char templ[] = "/tmp/sockpath.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // A path of exactly `size` bytes in the test's folder.
  std::string path_of(std::size_t size) const {
    std::string path = dir_ + "/";
    return path + std::string(size - path.size(), 'x');
  }
  std::string dir_;
};

TEST_P(SocketPathTest, LongestPathIsTakenOneMoreIsRefusedBeforeAnyFile) {
  std::string longest = path_of(MAX_SOCKET_PATH_BYTES);
  auto bound = GetParam().listen(longest);
  ASSERT_TRUE(bound.ok()) << bound.error();
  struct stat st {};
  EXPECT_EQ(::stat(longest.c_str(), &st), 0);

  std::string too_long = path_of(MAX_SOCKET_PATH_BYTES + 1);
  auto refused = GetParam().listen(too_long);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find(os_error_text(ENAMETOOLONG)), std::string::npos) << refused.error();
  EXPECT_NE(::lstat(too_long.c_str(), &st), 0) << "a socket file was made at a path no client reaches";
}

INSTANTIATE_TEST_SUITE_P(Listeners, SocketPathTest,
                         ::testing::Values(Listener{"engine", listen_unix}, Listener{"control", bind_control_socket}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tindrell::platform
