#include "platform/uapi_relay.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/unix_socket.hpp"

namespace tindrell::platform {
namespace {

// Stands in for wireguard-go's own socket: reads one standard request (up to
// its empty line) and answers with a fixed text.
class PrivateEngine {
public:
  PrivateEngine(const std::string &path, std::string answer) : answer_(std::move(answer)) {
    auto fd = listen_unix(path);
    EXPECT_TRUE(fd.ok());
    if (fd) listen_ = std::move(*fd);
    thread_ = std::thread([this] {
      while (true) {
        UniqueFd client(::accept(listen_.get(), nullptr, nullptr));
        if (!client) return;
        auto request = read_message(client.get(), 1 << 16);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request ? std::string(request->view()) : "<error>");
        }
        (void)write_all(client.get(), answer_);
      }
    });
  }
  ~PrivateEngine() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  std::string answer_;
  UniqueFd listen_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class UapiRelayTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "relay-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    public_path_ = dir_ + "/utun10.sock";
    private_path_ = dir_ + "/private.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<UapiRelay> start() {
    auto relay = UapiRelay::start(public_path_, private_path_, [] { return WallTime{1000, 0}; });
    EXPECT_TRUE(relay.ok()) << (relay ? "" : relay.error());
    return relay ? std::move(*relay) : nullptr;
  }

  // One exchange as the service does it: the request, then everything until
  // the relay closes.
  std::string exchange(const std::string &request) {
    auto fd = connect_unix(public_path_);
    EXPECT_TRUE(fd.ok());
    if (!fd) return "";
    EXPECT_TRUE(write_all(fd->get(), request).ok());
    std::string answer;
    std::array<char, 512> chunk{};
    ssize_t n;
    while ((n = ::recv(fd->get(), chunk.data(), chunk.size(), 0)) > 0)
      answer.append(chunk.data(), n);
    return answer;
  }

  std::string dir_, public_path_, private_path_;
};

TEST_F(UapiRelayTest, GetGainsTheEmptyLineAndItsAnswerTheHandshakeAge) {
  PrivateEngine engine(private_path_, "rx_bytes=7\nlast_handshake_time_sec=997\nlast_handshake_time_nsec=0\n"
                                      "errno=0\n\n");
  auto relay = start();
  EXPECT_EQ(exchange("get=1\n"), "rx_bytes=7\nlast_handshake_time_sec=3\nlast_handshake_time_nsec=0\nerrno=0\n\n");
  EXPECT_EQ(engine.requests(), std::vector<std::string>{"get=1\n\n"});
}

TEST_F(UapiRelayTest, SetPassesUnchangedAndOtherRequestsAreRefused) {
  PrivateEngine engine(private_path_, "errno=0\n\n");
  auto relay = start();
  const std::string set = "set=1\nprivate_key=11\nreplace_peers=true\n\n";
  EXPECT_EQ(exchange(set), "errno=0\n\n");
  EXPECT_EQ(exchange("bogus=1\n\n"), "errno=22\n\n");
  EXPECT_EQ(engine.requests(), std::vector<std::string>{set});
}

TEST_F(UapiRelayTest, EngineGoneClosesWithoutAnswer) {
  auto relay = start();
  EXPECT_EQ(exchange("get=1\n"), "");
}

TEST_F(UapiRelayTest, PublicSocketIsRootOnlyAndGoesAtOnce) {
  PrivateEngine engine(private_path_, "errno=0\n\n");
  auto relay = start();
  struct stat info {};
  ASSERT_EQ(::lstat(public_path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto second = UapiRelay::start(public_path_, private_path_, system_wall_time);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), public_path_ + ": the socket is in use");
  relay.reset();
  EXPECT_NE(::lstat(public_path_.c_str(), &info), 0);
}

// Out of descriptors, the waiting connection stays ready and every accept
// fails at once: the relay must rest between tries, not spin on a core.
TEST_F(UapiRelayTest, FailedAcceptRestsInsteadOfSpinning) {
  auto relay = start();
  // Once served, the relay's thread is surely in its loop.
  ASSERT_EQ(exchange("bogus=1\n\n"), "errno=22\n\n");
  auto waiting = connect_unix(public_path_);
  ASSERT_TRUE(waiting.ok());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the lowest free one is taken: a limit there
  // leaves no new descriptor for anyone in this process.
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 3);
  ::close(lowest_free);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  ASSERT_LT(::dup(0), 0);
  auto cpu_seconds = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double used = cpu_seconds() - before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(used, 0.5) << "CPU seconds in 2 s of failing accepts";
  // With descriptors back, the waiting connection is served.
  EXPECT_TRUE(write_all(waiting->get(), "bogus=1\n\n").ok());
  std::array<char, 64> chunk{};
  EXPECT_EQ(::recv(waiting->get(), chunk.data(), chunk.size(), 0), 10);
}

} // namespace
} // namespace tindrell::platform
