/*
 * Speaks the WireGuard engine's text protocol over its unix socket, and builds and reads the
 * key=value lines it carries. wg_request makes one connection per exchange and returns the lines
 * ahead of a final "errno=0"; wg_set and wg_get are built on it, and wg_get hands its lines to
 * parse_engine_stats. The two config functions only build text and contact nobody. Text that may
 * hold keys stays in SecretText, reserved at its expected size before it is filled.
 */
#include "tunnel/engine_config.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "crypto/secret.hpp"
#include "platform/unix_socket.hpp"
#include "tindrell/unix_socket.hpp"

namespace tindrell::tunnel {
namespace {

// An unsigned decimal number with an optional leading "+", as the engine's
// counters are read; nothing else, and nothing that overflows T.
template <class T> std::optional<T> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checked after one "+" is removed, so "+12" reads as 12 while "++12" and a lone "+" are
  // refused.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be used up: "12x" gives nothing rather than 12. A number too large for T
  // is refused, not wrapped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A line with the key but an unreadable value is passed over, and the search goes on to the next
// one.
template <class T> std::optional<T> first_value(const std::vector<std::string_view> &lines, std::string_view key) {
  for (std::string_view line : lines)
    if (line.starts_with(key))
      if (auto value = read_unsigned<T>(line.substr(key.size()))) return value;
  return std::nullopt;
}

// Reads one line through the buffer, "\n" included; at the end of the stream
// whatever is left (possibly nothing).
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}

  Result<crypto::SecretText> next() {
    while (true) {
      // Buffered lines are served before the socket is read again, because one receive may bring
      // several lines.
      auto newline = pending_.view().find('\n');
      if (newline != std::string_view::npos) {
        // Copied out before the erase, since the view points into pending_.
        crypto::SecretText line(pending_.view().substr(0, newline + 1));
        pending_.erase_front(newline + 1);
        return line;
      }
      // The unfinished rest is handed out once; later calls return an empty text, which wg_request
      // takes as the end of the stream.
      if (eof_) return std::exchange(pending_, crypto::SecretText());
      crypto::Wiped<std::array<char, ENGINE_ANSWER_BUFFER>> buffer;
      auto n = receive_some(fd_, buffer.value.data(), buffer.value.size());
      if (!n) return std::move(n).take_error();
      if (*n == 0) eof_ = true;
      pending_ += std::string_view(buffer.value.data(), *n);
    }
  }

private:
  // Borrowed, not closed here: the descriptor must stay open as long as the reader is used.
  int fd_;
  // A partial line and one buffer's worth: room for any answer of lines
  // shorter than the buffer.
  crypto::SecretText pending_ = crypto::SecretText::reserved(2 * ENGINE_ANSWER_BUFFER);
  bool eof_ = false;
};

} // namespace

Result<std::vector<crypto::SecretText>> wg_request(std::string_view socket_dir, std::string_view name,
                                                   std::string_view request) {
  auto fd = platform::connect_unix(platform::engine_socket_path(socket_dir, name));
  if (!fd) return std::move(fd).take_error();
  // Without a limit, an engine that accepts the connection but never answers would hold the caller
  // in the receive.
  platform::set_receive_timeout(fd->get(), ENGINE_SOCKET_TIMEOUT);
  crypto::SecretText text = crypto::SecretText::reserved(request.size() + 1);
  text += request;
  text += '\n';
  if (auto sent = platform::write_all(fd->get(), text.view()); !sent) return std::move(sent).take_error();

  LineReader reader(fd->get());
  std::vector<crypto::SecretText> lines;
  while (true) {
    auto line = reader.next();
    if (!line) return std::move(line).take_error();
    // The stream ended before an "errno=" line, so the lines gathered so far are not a full
    // answer. A blank line does not end up here, as it still carries its "\n".
    if (line->empty()) return fail("no answer from wireguard device");
    // The "\n" goes first, because a "\r" only shows as the last character once it is gone.
    if (line->view().ends_with('\n')) line->erase_back(1);
    if (line->view().ends_with('\r')) line->erase_back(1);
    std::string_view view = line->view();
    // This line closes the answer, so the function returns here without waiting for the engine to
    // hang up.
    if (view.starts_with("errno=")) {
      std::string_view rest = view.substr(6);
      if (rest == "0") return lines;
      return fail("wireguard rejected the request (errno " + std::string(rest) + ")");
    }
    // view points into this line and must not be used after the move.
    lines.push_back(std::move(*line));
  }
}

Result<void> wg_set(std::string_view socket_dir, std::string_view name, std::string_view config) {
  constexpr std::string_view SET = "set=1\n";
  crypto::SecretText request = crypto::SecretText::reserved(SET.size() + config.size());
  request += SET;
  request += config;
  auto answer = wg_request(socket_dir, name, request.view());
  if (!answer) return std::move(answer).take_error();
  return {};
}

Result<EngineStats> wg_get(std::string_view socket_dir, std::string_view name) {
  auto lines = wg_request(socket_dir, name, "get=1");
  if (!lines) return std::move(lines).take_error();
  // The views borrow from lines, which stays alive until the parsed numbers are returned.
  std::vector<std::string_view> views;
  views.reserve(lines->size());
  for (const auto &line : *lines)
    views.push_back(line.view());
  return parse_engine_stats(views);
}

EngineStats parse_engine_stats(const std::vector<std::string_view> &lines) {
  EngineStats stats;
  stats.rx_bytes = sum_counters(lines, "rx_bytes=");
  stats.tx_bytes = sum_counters(lines, "tx_bytes=");
  // The counters are summed over all lines, but the handshake comes from the first readable value.
  // Without readable seconds last_handshake is left unset; missing nanoseconds count as zero.
  if (auto sec = first_value<std::uint64_t>(lines, "last_handshake_time_sec=")) {
    std::uint32_t nsec = first_value<std::uint32_t>(lines, "last_handshake_time_nsec=").value_or(0);
    // Nanoseconds of a full second or more move into the seconds: 2500000000 gives a carry of 2
    // and leaves 500000000. The sum stops at the largest value instead of wrapping to a small one.
    std::uint64_t carry = nsec / 1'000'000'000u;
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    stats.last_handshake = HandshakeAge{*sec > max - carry ? max : *sec + carry, nsec % 1'000'000'000u};
  }
  return stats;
}

// The key line goes ahead of rest because private_key belongs to the interface, while the lines
// after a public_key line describe a peer.
crypto::SecretText private_key_config(std::string_view private_key, std::string_view rest) {
  constexpr std::string_view KEY_LINE = "private_key=";
  crypto::SecretText config = crypto::SecretText::reserved(KEY_LINE.size() + private_key.size() + 1 + rest.size());
  config += KEY_LINE;
  config += private_key;
  config += '\n';
  config += rest;
  return config;
}

crypto::SecretText peer_config_text(const Engine &engine, std::string_view relay_key, std::string_view endpoint_ipv4,
                                    std::uint16_t port) {
  // The fixed lines and numbers take well under this.
  constexpr std::size_t FIXED = 256;
  std::size_t preshared = engine.preshared_key ? engine.preshared_key->size() : 0;
  crypto::SecretText text = crypto::SecretText::reserved(FIXED + relay_key.size() + preshared + endpoint_ipv4.size());
  // Order matters: replace_peers drops the earlier peers before this one is named, and the lines
  // after public_key apply to that peer.
  text += "replace_peers=true\npublic_key=";
  text += relay_key;
  text += "\n";
  if (engine.preshared_key) {
    text += "preshared_key=";
    text += engine.preshared_key->view();
    text += "\n";
  }
  text += "endpoint=";
  text += endpoint_ipv4;
  text += ":" + std::to_string(port) + "\n";
  text += "persistent_keepalive_interval=" + std::to_string(KEEPALIVE_INTERVAL.count()) + "\n";
  // Clears the peer's earlier ranges, then lets it carry all IPv4 and IPv6 addresses.
  text += "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  return text;
}

// Unreadable values count as zero instead of failing the total: values of 100, +20 and x give 120.
std::uint64_t sum_counters(const std::vector<std::string_view> &lines, std::string_view key) {
  std::uint64_t sum = 0;
  for (std::string_view line : lines)
    if (line.starts_with(key)) sum += read_unsigned<std::uint64_t>(line.substr(key.size())).value_or(0);
  return sum;
}

// 64 digits are the 32 bytes of a WireGuard key. Uppercase digits are refused.
bool is_hex_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

} // namespace tindrell::tunnel
