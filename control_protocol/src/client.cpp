#include "tindrell/client.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tindrell/utf8.hpp"

namespace tindrell {
namespace {

// The socket address holds 104 bytes on the target platform, the last for the
// terminating NUL; the same limit is kept everywhere so behaviour is one.
constexpr std::size_t MAX_PATH_BYTES = 103;
constexpr std::size_t READ_CHUNK = 8192;
constexpr std::size_t REQUEST_CAPACITY = 128;

class UniqueFd {
public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

Error unreachable(std::string_view why) { return fail("daemon unreachable: " + std::string(why)); }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), SEND_FLAGS);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Up to and including the first line feed, or everything until the peer closes.
Result<std::string> read_line(int fd) {
  std::string answer;
  std::string chunk(READ_CHUNK, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return answer;
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    auto newline = got.find('\n');
    if (newline != std::string_view::npos) {
      answer.append(got.substr(0, newline + 1));
      return answer;
    }
    answer.append(got);
  }
}

} // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string socket_path() {
  const char *value = std::getenv("TINDRELL_SOCKET");
  if (value && is_valid_utf8(value)) return value;
  return DEFAULT_SOCKET_PATH;
}

Result<Response> send_request(const Request &request, std::chrono::milliseconds receive_timeout) {
  std::string path = socket_path();

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return unreachable(os_error_text(errno));
#ifdef SO_NOSIGPIPE
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) return unreachable(os_error_text(errno));
#endif

  if (path.find('\0') != std::string::npos) return unreachable("paths must not contain interior null bytes");
  if (path.size() > MAX_PATH_BYTES) return unreachable("path must be shorter than SUN_LEN");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0) return unreachable(os_error_text(errno));

  // Bounds each receive, not the exchange; without it the exchange still works.
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(receive_timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(usec / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string line;
  line.reserve(REQUEST_CAPACITY);
  line += encode_request(request);
  line += '\n';
  if (auto w = write_all(fd.get(), line); !w) return std::move(w).take_error();

  auto answer = read_line(fd.get());
  if (!answer) return std::move(answer).take_error();
  if (!is_valid_utf8(answer.value())) return fail("stream did not contain valid UTF-8");
  return decode_response(answer.value());
}

} // namespace tindrell
