#include "platform/uapi_relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "crypto/secret.hpp"
#include "crypto/secret_text.hpp"
#include "platform/control_socket.hpp"
#include "platform/unix_socket.hpp"
#include "tindrell/os_descriptors.hpp"
#include "tindrell/os_error.hpp"

namespace tindrell::platform {
namespace {

constexpr std::chrono::seconds IO_TIMEOUT{5};
constexpr std::size_t MESSAGE_LIMIT = 1 << 20;

enum class Kind { Get, Set, Other };

// The service's get request is "get=1" and one newline, without the empty
// line that ends a request in the standard protocol, so the first line alone
// decides; a set request runs to its empty line.
// A set request carries the private key: it is read into a secret text with
// room for any the service sends, and the chunk is wiped too.
Result<std::pair<Kind, crypto::SecretText>> read_request(int fd) {
  constexpr std::size_t USUAL = 4 * 1024;
  crypto::SecretText text = crypto::SecretText::reserved(USUAL);
  crypto::Wiped<std::array<char, 4096>> chunk;
  while (true) {
    auto newline = text.view().find('\n');
    if (newline != std::string_view::npos) {
      std::string_view first = text.view().substr(0, newline);
      if (first == "get=1") return std::pair{Kind::Get, crypto::SecretText("get=1\n\n")};
      if (first != "set=1") return std::pair{Kind::Other, crypto::SecretText()};
      if (text.view().ends_with("\n\n")) return std::pair{Kind::Set, std::move(text)};
    }
    if (text.size() > MESSAGE_LIMIT) return fail("request too long");
    auto n = receive_some(fd, chunk.value.data(), chunk.value.size());
    if (!n) return std::move(n).take_error();
    if (*n == 0) return fail("closed before the end of the request");
    text += std::string_view(chunk.value.data(), *n);
  }
}

} // namespace

WallTime system_wall_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{ts.tv_sec, ts.tv_nsec};
}

Result<std::unique_ptr<UapiRelay>> UapiRelay::start(std::string public_path, std::string private_path,
                                                    WallClock wall_clock, UniqueFd drain_fd) {
  std::unique_ptr<UapiRelay> relay(new UapiRelay());
  auto listening = listen_unix(public_path);
  if (!listening) return std::move(listening).take_error();
  if (make_cloexec_pipe(relay->wake_read_, relay->wake_write_) != 0) {
    int err = errno;
    ::unlink(public_path.c_str());
    return fail("pipe: " + os_error_text(err));
  }
  relay->public_path_ = std::move(public_path);
  relay->private_path_ = std::move(private_path);
  relay->wall_clock_ = std::move(wall_clock);
  relay->listen_fd_ = std::move(*listening);
  relay->drain_fd_ = std::move(drain_fd);
  relay->thread_ = Thread([r = relay.get()] { r->run(); });
  return relay;
}

std::string UapiRelay::output_tail() const {
  std::lock_guard lock(tail_mutex_);
  return tail_;
}

void UapiRelay::keep_tail(const char *data, std::size_t size) {
  std::lock_guard lock(tail_mutex_);
  tail_.append(data, size);
  if (tail_.size() > TAIL_KEEP) tail_.erase(0, tail_.size() - TAIL_KEEP);
}

UapiRelay::~UapiRelay() {
  ::unlink(public_path_.c_str());
  char byte = 0;
  (void)!::write(wake_write_.get(), &byte, 1);
  if (thread_.joinable()) thread_.join();
}

void UapiRelay::run() {
  bool resting = false; // after a failed accept, the listener sits out one pause
  while (true) {
    std::array<pollfd, 3> fds{};
    fds[0] = {wake_read_.get(), POLLIN, 0};
    fds[1] = {resting ? -1 : listen_fd_.get(), POLLIN, 0};
    fds[2] = {drain_fd_ ? drain_fd_.get() : -1, POLLIN, 0};
    int ready = ::poll(fds.data(), fds.size(), resting ? static_cast<int>(ACCEPT_RETRY_PAUSE.count()) : -1);
    resting = false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[2].revents) {
      std::array<char, 4096> chunk{};
      ssize_t n = ::read(drain_fd_.get(), chunk.data(), chunk.size());
      if (n > 0) keep_tail(chunk.data(), static_cast<std::size_t>(n));
      if (n <= 0 && !(n < 0 && errno == EINTR)) {
        // Set last: whoever sees the end finds the whole tail.
        drain_fd_.reset();
        drain_ended_ = true;
      }
    }
    if (fds[1].revents & POLLIN) {
      auto client = accept_connection(listen_fd_.get());
      if (client)
        serve(client->get());
      else
        resting = true;
    }
  }
}

// Any failure closes the connection without an answer, which the caller
// reports as an engine that did not answer.
void UapiRelay::serve(int client) {
  set_receive_timeout(client, IO_TIMEOUT);
  auto request = read_request(client);
  if (!request) return;
  auto &[kind, text] = *request;
  if (kind == Kind::Other) {
    (void)write_all(client, "errno=22\n\n");
    return;
  }
  auto engine = connect_unix(private_path_);
  if (!engine) return;
  set_receive_timeout(engine->get(), IO_TIMEOUT);
  if (!write_all(engine->get(), text.view())) return;
  auto answer = read_message(engine->get(), MESSAGE_LIMIT);
  if (!answer) return;
  if (kind == Kind::Get) *answer = adapt_get_answer(answer->view(), wall_clock_());
  (void)write_all(client, answer->view());
}

} // namespace tindrell::platform
