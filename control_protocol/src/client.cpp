#include "tindrell/client.hpp"
#include "tindrell/os_error.hpp"

#include <cerrno>
#include <string_view>

#include "tindrell/unix_socket.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell {
namespace {

constexpr std::size_t READ_CHUNK = 8192;
constexpr std::size_t REQUEST_CAPACITY = 128;

using Kind = ExchangeFailure::Kind;

ExchangeFailure unreachable(std::string_view why) {
  return {Kind::unreachable, "daemon unreachable: " + std::string(why)};
}

ExchangeFailure unreachable(const ConnectFailure &failure) {
  switch (failure.reason) {
  // An empty path names no socket file; the service cannot be there.
  case ConnectFailure::Reason::empty_path: return unreachable(os_error_text(ENOENT));
  case ConnectFailure::Reason::nul_in_path: return unreachable("paths must not contain interior null bytes");
  case ConnectFailure::Reason::path_too_long: return unreachable("path must be shorter than SUN_LEN");
  case ConnectFailure::Reason::system: break;
  }
  return unreachable(os_error_text(failure.err));
}

// A receive that timed out, or a connection the service dropped: the texts
// stay the system's, the kind tells them apart.
ExchangeFailure broken(std::string text) {
  bool timed_out = text == os_error_text(EAGAIN) || text == os_error_text(EWOULDBLOCK);
  return {timed_out ? Kind::timed_out : Kind::no_answer, std::move(text)};
}

// Up to and including the first line feed, or everything until the peer closes.
Result<std::string, ExchangeFailure> read_line(int fd) {
  std::string answer;
  std::string chunk(READ_CHUNK, '\0');
  for (;;) {
    auto n = receive_some(fd, chunk.data(), chunk.size());
    if (!n) return broken(n.error());
    if (*n == 0) return answer;
    std::string_view got(chunk.data(), *n);
    auto newline = got.find('\n');
    if (newline != std::string_view::npos) {
      answer.append(got.substr(0, newline + 1));
      return answer;
    }
    answer.append(got);
  }
}

} // namespace

std::string socket_path(const Environment &env) {
  auto value = env.get("TINDRELL_SOCKET");
  if (value && is_valid_utf8(*value)) return std::move(*value);
  return DEFAULT_SOCKET_PATH;
}

Result<Response, ExchangeFailure> exchange_request(const std::string &socket, const Request &request,
                                                   std::chrono::milliseconds receive_timeout) {
  auto fd = connect_unix(socket);
  if (!fd) return unreachable(fd.error());
  // Bounds each receive, not the exchange; without it the exchange still works.
  set_receive_timeout(fd->get(), receive_timeout);

  std::string line;
  line.reserve(REQUEST_CAPACITY);
  line += encode_request(request);
  line += '\n';
  if (auto w = write_all(fd->get(), line); !w) return broken(w.error());

  auto answer = read_line(fd->get());
  if (!answer) return std::move(answer).take_error();
  if (!is_valid_utf8(answer.value())) return ExchangeFailure{Kind::unreadable, "stream did not contain valid UTF-8"};
  auto response = decode_response(answer.value());
  if (!response) return ExchangeFailure{answer->empty() ? Kind::no_answer : Kind::unreadable, response.error()};
  return std::move(response).value();
}

Result<Response> send_request(const std::string &socket, const Request &request,
                              std::chrono::milliseconds receive_timeout) {
  auto response = exchange_request(socket, request, receive_timeout);
  if (!response) return fail(std::move(response).take_error().text);
  return std::move(response).value();
}

} // namespace tindrell
