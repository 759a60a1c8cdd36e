/*
 * Serves scripted answers over a Unix socket from a thread of its own, one connection per answer.
 * The test's thread and the serving thread share the request list under a mutex, and a pipe lets
 * the test wake a service that is still waiting. requests() writes to that pipe and joins the
 * thread, so it belongs after the client's run.
 */
#include "fake_service.hpp"

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tindrell::cli::testing {
namespace {

// Reads one byte at a time up to the line feed; a connection closed early ends the line too.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    line += c;
  }
  return line;
}

// A write may take only part of the text, so it goes on until all is sent or the client is gone.
void write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

} // namespace

std::string status_answer(const Status &status) { return encode_response(Response::Status{status}); }
std::string error_answer(const std::string &message) { return encode_response(Response::Error{message}); }

FakeService::FakeService(FakeEnvironment &env, std::vector<std::string> answers) : answers_(std::move(answers)) {
  char tmpl[] = "/tmp/tindrell-cli-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  socket_ = dir_ / "control.sock";
  env.values["TINDRELL_SOCKET"] = socket_.string();
  if (::pipe(stop_) != 0) throw std::runtime_error("pipe");

  // The path is already in the environment, so a client finds no socket file there.
  if (answers_.empty()) return; // no service at all
  listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
    throw std::runtime_error("bind");
  thread_ = std::thread([this] { serve(); });
}

void FakeService::close_listener() {
  // Called after the last answer, at the end of serving and on destruction; the -1 makes the
  // repeats harmless.
  if (listener_ < 0) return;
  ::close(listener_);
  listener_ = -1;
  ::unlink(socket_.c_str());
}

void FakeService::serve() {
  for (std::size_t i = 0; i < answers_.size(); ++i) {
    // Waits for a connection or the stop pipe, whichever comes first.
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) break;
    int conn = ::accept(listener_, nullptr, nullptr);
    if (conn < 0) break;
    std::string line = read_line(conn);
    // A line that does not parse is not recorded but still uses up an answer.
    if (auto request = parse_request(line)) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.value());
    }
    if (i + 1 == answers_.size()) close_listener();
    if (answers_[i] != CLOSE_WITHOUT_ANSWER) write_all(conn, answers_[i] + "\n");
    ::close(conn);
  }
  close_listener();
}

std::vector<Request> FakeService::requests() {
  // False when no thread was started or it was joined before, so repeated calls are fine.
  if (thread_.joinable()) {
    // Unblocks a service still waiting for requests that will not come.
    if (::write(stop_[1], "x", 1) < 0) {
    }
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeService::~FakeService() {
  (void)requests();
  close_listener();
  ::close(stop_[0]);
  ::close(stop_[1]);
  // With an error code the removal does not throw, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

} // namespace tindrell::cli::testing
