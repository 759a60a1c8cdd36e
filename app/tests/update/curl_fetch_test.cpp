// curl_fetch with the real curl against a server of the test's own on
// 127.0.0.1; nothing leaves the machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "test_support.hpp"
#include "update/curl_fetch.hpp"

using namespace tindrell::app;
using namespace tindrell::app::test;

namespace {

// Answers every connection with the same canned bytes, then closes it.
class LoopbackServer {
public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for url().
  // The thread starts last, once the socket is listening and port_ is set.
  explicit LoopbackServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      // The ASSERT macros return from the function and cannot be used in a constructor, so the
      // failure is only recorded here. No thread is started then.
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. On Linux shutdown wakes the blocked accept with an error, which lets serve
  // return and the join finish. The descriptor is closed only after that, so its number cannot be
  // reused while the thread still works with it.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request headers. Closing a socket with unread
      // input can reset the connection and cost curl part of the answer.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t sent = 0;
      while (sent < answer_.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
        // has hung up, as curl may do at its size limit, into an error instead of a SIGPIPE that
        // would end the test program.
        ssize_t n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class CurlFetchTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    // No proxy may route a loopback request elsewhere, and no user curlrc
    // may add options.
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    ::setenv("no_proxy", "*", 1);
    ::setenv("CURL_HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  }
  TempDir home;
  tindrell::SystemProgramRunner runner;
  ToolPaths tools;
};

// 7 and 256 share no factor, so the bytes run through all 256 values, zero and line ends included,
// before they repeat. The 70000 bytes are also more than the limit of 65536 used below.
std::string binary_body() {
  std::string body;
  for (int i = 0; i < 70000; ++i)
    body += static_cast<char>(i * 7 % 256);
  return body;
}

} // namespace

TEST_F(CurlFetchTest, ReturnsTheBodyByteForByte) {
  std::string body = binary_body();
  LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
  auto r = curl_fetch(runner, tools, server.url("/download/tindrell-macos.zip"), body.size());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), body);
}

TEST_F(CurlFetchTest, AnnouncedSizeAboveLimitFails) {
  LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + std::string(100, 'x'));
  // One byte below the announced 100, so curl itself gives up with its error 63.
  auto r = curl_fetch(runner, tools, server.url("/latest.json"), 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download failed: curl: (63) Maximum file size exceeded");
}

// Without a Content-Length curl's own limit does not hold; ours does.
TEST_F(CurlFetchTest, UnannouncedSizeAboveLimitFails) {
  std::string body = binary_body();
  LoopbackServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  auto r = curl_fetch(runner, tools, server.url("/latest.json"), 65536);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download failed: the download is larger than 65536 bytes");
  // Exactly at the limit is fine.
  auto exact = curl_fetch(runner, tools, server.url("/latest.json"), body.size());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact.value(), body);
}

TEST_F(CurlFetchTest, HttpErrorGivesCurlsTrimmedText) {
  LoopbackServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
  auto r = curl_fetch(runner, tools, server.url("/latest.json"), 65536);
  ASSERT_FALSE(r);
  // The text is curl's own without its line end; the body "not found" does not appear.
  EXPECT_EQ(r.error(), "download failed: curl: (22) The requested URL returned error: 404");
}

TEST_F(CurlFetchTest, MissingProgramGivesTheSystemText) {
  ToolPaths missing;
  missing.curl = (home.path() / "no-curl").string();
  // Nothing has to listen on this port, because starting the program fails before any connection
  // is made. The error is the bare system text without the "download failed:" prefix.
  auto r = curl_fetch(runner, missing, "http://127.0.0.1:9/", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}
