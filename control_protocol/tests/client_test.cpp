/*
 * Exercises the client calls send_request, exchange_request and socket_path over real Unix sockets
 * in a fresh temporary directory per fixture test. Most tests start a FakeService whose script
 * plays the other end of one connection on its own thread, then compare the decoded answer or the
 * exact error text. Scripts capture test locals by reference, so those must outlive the service,
 * whose destructor joins the thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "tindrell/client.hpp"
#include "tindrell/os_error.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A scripted service on a temporary socket: accepts one connection and hands
// it to `script`, which reads and writes what the test wants.
class FakeService {
public:
  using Script = std::function<void(int fd)>;

  // Binding and listening finish before the thread starts, so a client may connect as soon as the
  // constructor returns: the connection queues until accept picks it up.
  FakeService(const fs::path &path, Script script) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    // The extra byte is the terminating NUL. The path must fit into sun_path together with it; the
    // longest one used here has 103 bytes.
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << p;
      return;
    }
    thread_ = std::thread([this, script] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  // The shutdown wakes an accept that is still waiting, so the join ends even if no client ever
  // came. The listener is closed only after the join, when the thread can no longer use the
  // descriptor. Removing the socket file lets the next service bind the same path.
  ~FakeService() {
    ::shutdown(listener_, SHUT_RDWR);
    // There is no thread to join if bind or listen failed in the constructor.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    fs::remove(path_);
  }

private:
  fs::path path_;
  int listener_ = -1;
  std::thread thread_;
};

// Takes one byte at a time so that nothing after the line feed is consumed. If the peer closes
// early, the text read so far is returned.
std::string read_request_line(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
    // client into an error return, where SIGPIPE would end the whole test program.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Has no line feed, so each test chooses how the answer ends. Its 44 characters explain the column
// 45 expected in AnswerFailures.
const std::string ERROR_ANSWER = R"({"result":"error","message":"not logged in"})";

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tindrell-client-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ / "s.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, path_;
};

} // namespace

TEST_F(ClientTest, SendsOneLineAndReadsTheAnswer) {
  // Written by the service thread. The inner block ends the service, and so joins that thread,
  // before the value is compared.
  std::string seen;
  {
    FakeService service(path_, [&](int fd) {
      seen = read_request_line(fd);
      write_all(fd, ERROR_ANSWER + "\n");
    });
    auto r = send_request(path_, Request::Connect{"se"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), Response{Response::Error{"not logged in"}});
  }
  EXPECT_EQ(seen, "{\"cmd\":\"connect\",\"country\":\"se\"}\n");
}

TEST_F(ClientTest, AnswerFraming) {
  Status big;
  for (int i = 0; i < 400; ++i)
    big.countries.push_back(Country{"c" + std::to_string(i), "Country", true, i});
  std::string big_answer = encode_response(Response::Status{big});
  // Guards the "longer than one read" case: the answer must exceed 24576 bytes, or the case would
  // no longer test a long answer.
  ASSERT_GT(big_answer.size(), 3 * 8192u);

  struct Case {
    const char *name;
    std::string written;
    Response expected;
  } cases[] = {
      {"no final line feed, then close", ERROR_ANSWER, Response::Error{"not logged in"}},
      {"bytes after the line feed", ERROR_ANSWER + "\n{garbage", Response::Error{"not logged in"}},
      {"longer than one read", big_answer + "\n", Response::Status{big}},
  };
  // Every round binds the same path again, which works because the service of the previous round
  // has removed its socket file.
  for (const auto &c : cases) {
    FakeService service(path_, [&](int fd) {
      read_request_line(fd);
      write_all(fd, c.written);
    });
    auto r = send_request(path_, Request::Status{});
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), c.expected) << c.name;
  }
}

// Error texts are compared whole, positions included. In {"result":"ok"} the closing quote of "ok"
// is character 14, and a second value after the 44-character answer starts at column 45.
TEST_F(ClientTest, AnswerFailures) {
  struct Case {
    const char *name;
    std::string written, error;
  } cases[] = {
      {"closed without writing", "", "EOF while parsing a value at line 1 column 0"},
      {"not UTF-8", "{\"result\":\"error\",\"message\":\"\xff\"}\n", "stream did not contain valid UTF-8"},
      {"two values", ERROR_ANSWER + ERROR_ANSWER + "\n", "trailing characters at line 1 column 45"},
      {"not a response", "{\"result\":\"ok\"}\n",
       "unknown variant `ok`, expected `status` or `error` at line 1 column 14"},
  };
  for (const auto &c : cases) {
    FakeService service(path_, [&](int fd) {
      read_request_line(fd);
      write_all(fd, c.written);
    });
    auto r = send_request(path_, Request::Status{});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(ClientTest, RefusedPeerStillGetsTheErrorAnswer) {
  // The service answers and closes without reading the request.
  FakeService service(path_, [&](int fd) {
    write_all(fd, R"({"result":"error","message":"not allowed"})"
                  "\n");
    // Waits until the request has arrived, or two seconds at most, but does not read it, so the
    // connection closes with the request still unread.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 2000);
  });
  auto r = send_request(path_, Request::Status{});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), Response{Response::Error{"not allowed"}});
}

TEST_F(ClientTest, SilentServiceEndsAtTheReceiveTimeout) {
  FakeService service(path_, [&](int fd) {
    read_request_line(fd);
    // The request line has already been consumed, so only the client's close can make the
    // descriptor readable. The three seconds far outlast the client's 200 ms and merely bound the
    // wait.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 3000); // until the client gives up and closes
  });
  auto r = send_request(path_, Request::Status{}, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), os_error_text(EAGAIN));
}

// Callers word a failure by its kind: only an unreachable socket means the
// service is not there.
TEST_F(ClientTest, FailuresKeepTheirKind) {
  using Kind = ExchangeFailure::Kind;
  struct Case {
    const char *name;
    bool listening;
    std::string written; // after the request; "" closes without a word
    int hold_ms;         // before closing
    Kind kind;
    std::string text;
  } cases[] = {
      {"no service", false, "", 0, Kind::unreachable, "daemon unreachable: " + os_error_text(ENOENT)},
      {"silent", true, "", 3000, Kind::timed_out, os_error_text(EAGAIN)},
      {"closed without answering", true, "", 0, Kind::no_answer, "EOF while parsing a value at line 1 column 0"},
      {"garbled", true, "{\"result\":\"ok\"}\n", 0, Kind::unreadable,
       "unknown variant `ok`, expected `status` or `error` at line 1 column 14"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Left empty for the "no service" case, so no socket file exists and connecting fails with
    // ENOENT.
    std::optional<FakeService> service;
    if (c.listening)
      service.emplace(path_, [&](int fd) {
        read_request_line(fd);
        write_all(fd, c.written);
        // With hold_ms 0 the poll returns at once and the connection closes right after the write.
        // The silent case holds it for up to 3000 ms, well past the 200 ms timeout.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, c.hold_ms);
      });
    auto r = exchange_request(path_, Request::Status{}, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ExchangeFailure{c.kind, c.text}));
  }
}

TEST_F(ClientTest, Unreachable) {
  auto r = send_request(path_, Request::Status{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "daemon unreachable: " + os_error_text(ENOENT));

  // A socket file nobody accepts on.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  // The socket is bound but never listens, so the file exists and a connect is refused:
  // ECONNREFUSED in place of ENOENT.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  r = send_request(path_, Request::Status{});
  ::close(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "daemon unreachable: " + os_error_text(ECONNREFUSED));
}

TEST_F(ClientTest, PathLimits) {
  // Exactly 103 bytes works; 104 is refused before any connect.
  fs::path base = dir_ / "";
  // The base ends in a slash, so the filler forms one file name that brings the whole path to
  // exactly 103 bytes, whatever the length of the temporary directory.
  std::string longest = base.string() + std::string(103 - base.string().size(), 'x');
  ASSERT_EQ(longest.size(), 103u);
  {
    FakeService service(longest, [](int fd) {
      read_request_line(fd);
      // Without a line feed, it is the close after the script that ends this answer.
      write_all(fd, ERROR_ANSWER);
    });
    auto r = send_request(longest, Request::Status{});
    EXPECT_TRUE(r) << r.error();
  }
  std::string too_long = longest + "y";
  auto r = send_request(too_long, Request::Status{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "daemon unreachable: path must be shorter than SUN_LEN");

  // A variable that is set but empty is returned as it is, not replaced by the default path.
  const MapEnvironment empty({{"TINDRELL_SOCKET", ""}});
  EXPECT_EQ(socket_path(empty), "");
  r = send_request(socket_path(empty), Request::Status{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("daemon unreachable: ", 0), 0u) << r.error();
}

// On Linux an empty path would be the abstract socket name "\0", which any
// local user can bind; the request must never reach such a listener.
TEST_F(ClientTest, EmptyPathNeverReachesTheAbstractName) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX; // sun_path[0] is NUL: the abstract name "\0"
  // The length covers the family and one byte of sun_path, so the name is a single NUL. Passing
  // sizeof addr would bind a longer abstract name made of many NULs.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1);
  // Another process may hold the name already; then only the text is checked.
  bool listening = ::bind(listener, reinterpret_cast<sockaddr *>(&addr), length) == 0 && ::listen(listener, 4) == 0;
  std::thread impostor([&] {
    int fd = listening ? ::accept(listener, nullptr, nullptr) : -1;
    if (fd < 0) return;
    read_request_line(fd);
    write_all(fd, ERROR_ANSWER + "\n");
    ::close(fd);
  });

  auto r = send_request(socket_path(MapEnvironment({{"TINDRELL_SOCKET", ""}})), Request::Status{});
  ::shutdown(listener, SHUT_RDWR);
  // Joined before any assertion on r, since a failed ASSERT returns at once and destroying a
  // joinable thread ends the program. The shutdown above releases an accept that got no
  // connection.
  impostor.join();
  ::close(listener);
  ASSERT_FALSE(r) << "the request reached a listener on the abstract name";
  EXPECT_EQ(r.error(), "daemon unreachable: " + os_error_text(ENOENT));
}

// A value that is not valid UTF-8 falls back to the default path, and so does an environment where
// only a longer variable name is set.
TEST(SocketPath, FromTheEnvironmentWhenValidUtf8) {
  EXPECT_EQ(socket_path(MapEnvironment({{"TINDRELL_SOCKET", "/tmp/other.sock"}})), "/tmp/other.sock");
  EXPECT_EQ(socket_path(MapEnvironment({{"TINDRELL_SOCKET", "/tmp/\xff.sock"}})), "/var/run/tindrell.sock");
  EXPECT_EQ(socket_path(MapEnvironment({{"TINDRELL_SOCKET_X", "/tmp/other.sock"}})), "/var/run/tindrell.sock");
}
