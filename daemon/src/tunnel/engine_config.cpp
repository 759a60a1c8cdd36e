#include "tunnel/engine_config.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "platform/unix_socket.hpp"
#include "platform/wipe.hpp"
#include "tindrell/client.hpp"

namespace tindrell::tunnel {
namespace {

// An unsigned decimal number with an optional leading "+", as the engine's
// counters are read; nothing else, and nothing that overflows T.
template <class T> std::optional<T> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T> std::optional<T> first_value(const std::vector<std::string> &lines, std::string_view key) {
  for (const auto &line : lines)
    if (std::string_view(line).starts_with(key))
      if (auto value = read_unsigned<T>(std::string_view(line).substr(key.size()))) return value;
  return std::nullopt;
}

// Reads one line through the buffer, "\n" included; at the end of the stream
// whatever is left (possibly nothing).
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() { platform::wipe(pending_); }

  Result<std::string> next() {
    while (true) {
      auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline + 1);
        pending_.erase(0, newline + 1);
        return line;
      }
      if (eof_) return std::exchange(pending_, std::string());
      std::array<char, ENGINE_ANSWER_BUFFER> buffer{};
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (n == 0) eof_ = true;
      pending_.append(buffer.data(), static_cast<std::size_t>(n));
      volatile char *p = buffer.data();
      for (std::size_t i = 0; i < buffer.size(); ++i)
        p[i] = 0;
    }
  }

private:
  int fd_;
  std::string pending_;
  bool eof_ = false;
};

} // namespace

Result<std::vector<std::string>> wg_request(std::string_view socket_dir, std::string_view name,
                                            std::string_view request) {
  auto fd = platform::connect_unix(platform::engine_socket_path(socket_dir, name));
  if (!fd) return std::move(fd).take_error();
  platform::set_receive_timeout(fd->get(), ENGINE_SOCKET_TIMEOUT);
  std::string text(request);
  text.push_back('\n');
  auto sent = platform::write_all(fd->get(), text);
  platform::wipe(text);
  if (!sent) return std::move(sent).take_error();

  LineReader reader(fd->get());
  std::vector<std::string> lines;
  while (true) {
    auto line = reader.next();
    if (!line) return std::move(line).take_error();
    if (line->empty()) return fail("no answer from wireguard device");
    std::string_view view(*line);
    if (view.ends_with('\n')) view.remove_suffix(1);
    if (view.ends_with('\r')) view.remove_suffix(1);
    if (view.starts_with("errno=")) {
      std::string_view rest = view.substr(6);
      if (rest == "0") return lines;
      return fail("wireguard rejected the request (errno " + std::string(rest) + ")");
    }
    lines.emplace_back(view);
    platform::wipe(*line);
  }
}

Result<void> wg_set(std::string_view socket_dir, std::string_view name, std::string_view config) {
  std::string request = "set=1\n";
  request += config;
  auto answer = wg_request(socket_dir, name, request);
  platform::wipe(request);
  if (!answer) return std::move(answer).take_error();
  return {};
}

Result<EngineStats> wg_get(std::string_view socket_dir, std::string_view name) {
  auto lines = wg_request(socket_dir, name, "get=1");
  if (!lines) return std::move(lines).take_error();
  EngineStats stats = parse_engine_stats(*lines);
  for (auto &line : *lines)
    platform::wipe(line); // the answer holds the private key
  return stats;
}

EngineStats parse_engine_stats(const std::vector<std::string> &lines) {
  EngineStats stats;
  stats.rx_bytes = sum_counters(lines, "rx_bytes=");
  stats.tx_bytes = sum_counters(lines, "tx_bytes=");
  if (auto sec = first_value<std::uint64_t>(lines, "last_handshake_time_sec=")) {
    std::uint32_t nsec = first_value<std::uint32_t>(lines, "last_handshake_time_nsec=").value_or(0);
    std::uint64_t carry = nsec / 1'000'000'000u;
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    stats.last_handshake = HandshakeAge{*sec > max - carry ? max : *sec + carry, nsec % 1'000'000'000u};
  }
  return stats;
}

std::string peer_config_text(const Engine &engine, std::string_view relay_key, std::string_view endpoint_ipv4,
                             std::uint16_t port) {
  std::string text = "replace_peers=true\npublic_key=";
  text += relay_key;
  text += "\n";
  if (engine.preshared_key) text += "preshared_key=" + *engine.preshared_key + "\n";
  text += "endpoint=";
  text += endpoint_ipv4;
  text += ":" + std::to_string(port) + "\n";
  text += "persistent_keepalive_interval=" + std::to_string(KEEPALIVE_INTERVAL.count()) + "\n";
  text += "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  return text;
}

std::uint64_t sum_counters(const std::vector<std::string> &lines, std::string_view key) {
  std::uint64_t sum = 0;
  for (const auto &line : lines)
    if (std::string_view(line).starts_with(key))
      sum += read_unsigned<std::uint64_t>(std::string_view(line).substr(key.size())).value_or(0);
  return sum;
}

bool is_hex_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

} // namespace tindrell::tunnel
