// The control socket under load: a real accept loop on a temporary socket,
// a connect held in its handshake wait, 200 status requests at once and a
// stream of malformed connections beside them. Every well-formed request is
// answered, the service stays up and no descriptor is left open. The peer
// check is the real one for a client that dropped to another user.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "main/server.hpp"
#include "main/service.hpp"
#include "platform/control_socket.hpp"
#include "platform/peer_credentials.hpp"
#include "service_fixture.hpp"
#include "tindrell/client.hpp"

namespace tindrell::daemon {
namespace {

constexpr int STATUS_CLIENTS = 200;

int open_descriptors() {
  int count = 0;
  DIR *fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  while (dirent *entry = ::readdir(fds))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(fds);
  return count - 1; // the directory's own
}

// A raw connection to the socket, with a receive timeout so that no client
// of the test can hang it.
int dial(const std::string &path, int timeout_seconds = 10) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  timeval timeout{timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes`, optionally closes the sending side, then reads to the end.
// None when the connection could not be made or the answer timed out.
std::optional<std::string> exchange(const std::string &path, const std::string &bytes, bool half_close,
                                    int timeout_seconds = 10) {
  int fd = dial(path, timeout_seconds);
  if (fd < 0) return std::nullopt;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break; // the service may close early on an oversized line
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    ::close(fd);
    if (timed_out) return std::nullopt;
    return answer;
  }
}

class ControlLoad : public testing::ServiceFixture {
protected:
  void SetUp() override { path = dir + "/control.sock"; }
  void TearDown() override { stop_accepting(); }

  void start_accepting(Services s) {
    auto bound = platform::bind_control_socket(path);
    ASSERT_TRUE(bound.ok()) << bound.error();
    listener = std::move(bound).value();
    daemon = std::make_shared<Daemon>(DaemonState{}, std::move(s));
    acceptor = std::thread([this] {
      while (!stopping.load())
        accept_one(daemon, listener.get());
    });
  }
  void stop_accepting() {
    if (!acceptor.joinable()) return;
    stopping = true;
    // A last connection wakes the accept; it is served like any other, and
    // its end shows the serving thread is done with the fixture.
    std::thread last([this] { (void)exchange(path, "", true); });
    acceptor.join();
    last.join();
  }

  // The serving threads are detached: their descriptors are closed when
  // they end, a moment after the client has its answer.
  int descriptors_settled(int expected) {
    int now = open_descriptors();
    for (int i = 0; i < 500 && now != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = open_descriptors();
    }
    return now;
  }

  std::string path;
  platform::UniqueFd listener;
  std::shared_ptr<Daemon> daemon;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
};

// TINDRELL_LOAD_ROUNDS repeats the whole burst (default once); the long
// run uses more.
int rounds_wanted() {
  const char *text = std::getenv("TINDRELL_LOAD_ROUNDS");
  int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 1;
}

TEST_F(ControlLoad, EveryWellFormedRequestIsAnsweredDuringAConnect) {
  // The connect waits for a handshake until the test lets it go.
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false, released = false;
  connect = [&](DaemonState &, const std::optional<std::string> &) -> Result<void> {
    std::unique_lock lock(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return fail("no handshake");
  };
  start_accepting(services());
  const int before = open_descriptors();
  const int rounds = rounds_wanted();
  int served = 0, malformed = 0;

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::lock_guard lock(mutex);
      waiting = released = false;
    }
    std::optional<Result<Response>> connect_answer;
    std::thread connecting([&] { connect_answer = send_request(path, Request::Connect{}, std::chrono::seconds(60)); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting; }));
    }

    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < STATUS_CLIENTS; ++i) {
      // One in four writes the request itself and closes its sending side
      // straight after: a half-closed client is still owed its answer.
      clients.emplace_back([&, i] {
        if (i % 4 == 0) {
          auto answer = exchange(path, encode_request(Request::Status{}) + "\n", true, 60);
          if (!answer || answer->empty() || answer->back() != '\n') return;
          answer->pop_back();
          auto response = decode_response(*answer);
          if (response && response->get<Response::Status>()) ++answered;
        } else {
          auto response = send_request(path, Request::Status{}, std::chrono::seconds(60));
          if (response && response->get<Response::Status>()) ++answered;
        }
      });
    }

    // Meanwhile, the malformed ones; none of them waits for the connect.
    int silent = dial(path); // connects and never sends
    ASSERT_GE(silent, 0);
    const std::string bad_utf8 = "{\"request\":\"status\xff\"}\n";
    for (int i = 0; i < 20; ++i) {
      auto garbage = exchange(path, "hello there\n", false);
      ASSERT_TRUE(garbage);
      EXPECT_EQ(garbage->rfind("{\"result\":\"error\"", 0), 0u) << *garbage;
      auto huge = exchange(path, std::string(70'000, 'a'), false);
      ASSERT_TRUE(huge);
      EXPECT_EQ(huge->find("\"status\""), std::string::npos) << *huge;
      auto invalid = exchange(path, bad_utf8, false);
      ASSERT_TRUE(invalid);
      EXPECT_EQ(*invalid, "");
      auto half = exchange(path, "", true);
      ASSERT_TRUE(half);
      EXPECT_EQ(half->find("\"status\""), std::string::npos) << *half;
      auto half_line = exchange(path, "{\"request\":", true);
      ASSERT_TRUE(half_line);
      EXPECT_EQ(half_line->find("\"status\""), std::string::npos) << *half_line;
      malformed += 5;
    }

    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    for (auto &client : clients)
      client.join();
    connecting.join();
    ::close(silent);
    ++malformed;

    EXPECT_EQ(answered.load(), STATUS_CLIENTS);
    served += answered.load();
    ASSERT_TRUE(connect_answer && connect_answer->ok());
    auto *error = (*connect_answer)->get<Response::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "no handshake");
  }

  // Still up, and back to the descriptors it had before.
  auto after = send_request(path, Request::Status{});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_NE(after->get<Response::Status>(), nullptr);
  const int settled = descriptors_settled(before);
  EXPECT_EQ(settled, before);
  std::printf("control load: %d rounds, %d status requests answered during a connect, %d malformed connections, "
              "descriptors %d before, %d after\n",
              rounds, served, malformed, before, settled);
}

TEST_F(ControlLoad, AnotherUserGetsExactlyTheRefusal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  Services s = services();
  s.peers.peer_uid = [](int fd) { return platform::peer_uid(fd); };
  start_accepting(std::move(s));
  // The other user must be able to reach the socket in its folder.
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);

  // Only async-signal-safe calls in the child: the test has threads.
  const std::string request = "{\"request\":\"status\"}\n";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = dial(path);
    if (fd < 0) ::_exit(2);
    // The refusal may come, and the connection close, before the request is
    // written: no SIGPIPE for that.
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[256];
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
      if (n <= 0 || got + static_cast<std::size_t>(n) >= sizeof buffer) break;
      got += static_cast<std::size_t>(n);
    }
    bool exact = got == REFUSAL.size() && std::memcmp(buffer, REFUSAL.data(), got) == 0;
    ::_exit(exact ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not the refusal, 2: no connection, 3: could not change user";
  EXPECT_EQ(REFUSAL.size(), 43u);

  // Root, with the same check, is served.
  auto response = send_request(path, Request::Status{});
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_NE(response->get<Response::Status>(), nullptr);
}

} // namespace
} // namespace tindrell::daemon
