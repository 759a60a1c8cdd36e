// The service's reader of the WireGuard engine's answer to "get=1" (wg_get),
// served over a real Unix socket so that the line reader runs as it does in
// the service, and the rewrite of the engine's handshake time into an age.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/get_answer.hpp"
#include "platform/unix_socket.hpp"
#include "support/check.hpp"
#include "tunnel/engine_config.hpp"

using namespace tindrell;
using tindrell::fuzz::check;

namespace {

// One listening socket for the life of the process; each connection gets the
// answer set for the current input and is then closed.
class FakeEngine {
public:
  FakeEngine() {
    char tmpl[] = "/tmp/tindrell-fuzz-engine-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "a socket folder can be made");
    dir_ = std::string(tmpl) + "/";
    auto fd = platform::listen_unix(platform::engine_socket_path(dir_, "utun10"));
    check(fd.ok(), "the fake engine listens", fd.ok() ? "" : fd.error());
    listener_ = std::move(fd).value();
    std::thread([this] { serve(); }).detach();
    // The serving thread runs until the process ends; only the files go.
    static std::string socket_path, folder;
    socket_path = platform::engine_socket_path(dir_, "utun10");
    folder = tmpl;
    std::atexit([] {
      ::unlink(socket_path.c_str());
      ::rmdir(folder.c_str());
    });
  }
  const std::string &dir() const { return dir_; }
  void set_answer(std::string_view answer) {
    std::lock_guard lock(mutex_);
    answer_.assign(answer);
  }

private:
  void serve() {
    for (;;) {
      platform::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
      if (!conn) continue;
      // The request is one line; read up to its line feed.
      char c;
      while (::read(conn.get(), &c, 1) == 1 && c != '\n') {
      }
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      (void)platform::write_all(conn.get(), answer);
    }
  }
  std::string dir_;
  platform::UniqueFd listener_;
  std::mutex mutex_;
  std::string answer_;
};

std::optional<std::uint64_t> reference_number(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

struct Expected {
  std::optional<std::string> error;
  std::vector<std::string> lines;
};

// The answer read the way the protocol is written: lines up to "\n" (the last
// one may lack it), one "\r" cut off, ending at the first "errno=" line.
Expected reference_read(std::string_view answer) {
  Expected e;
  while (!answer.empty()) {
    auto nl = answer.find('\n');
    std::string_view line = answer.substr(0, nl);
    answer = nl == std::string_view::npos ? std::string_view() : answer.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("errno=")) {
      if (line.substr(6) != "0") e.error = "wireguard rejected the request (errno " + std::string(line.substr(6)) + ")";
      return e;
    }
    e.lines.emplace_back(line);
  }
  e.error = "no answer from wireguard device";
  return e;
}

tunnel::EngineStats reference_stats(const std::vector<std::string> &lines) {
  tunnel::EngineStats s;
  std::optional<std::uint64_t> sec;
  std::optional<std::uint64_t> nsec;
  for (std::string_view line : lines) {
    auto value = [&](std::string_view key, std::uint64_t max) {
      return line.starts_with(key) ? reference_number(line.substr(key.size()), max) : std::nullopt;
    };
    s.rx_bytes += value("rx_bytes=", UINT64_MAX).value_or(0);
    s.tx_bytes += value("tx_bytes=", UINT64_MAX).value_or(0);
    if (!sec) sec = value("last_handshake_time_sec=", UINT64_MAX);
    if (!nsec) nsec = value("last_handshake_time_nsec=", UINT32_MAX);
  }
  if (sec) {
    std::uint64_t n = nsec.value_or(0);
    std::uint64_t carry = n / 1'000'000'000u;
    std::uint64_t total = *sec > UINT64_MAX - carry ? UINT64_MAX : *sec + carry;
    s.last_handshake = tunnel::HandshakeAge{total, static_cast<std::uint32_t>(n % 1'000'000'000u)};
  }
  return s;
}

void check_wg_get(FakeEngine &engine, std::string_view answer) {
  engine.set_answer(answer);
  auto got = tunnel::wg_get(engine.dir(), "utun10");
  Expected expected = reference_read(answer);
  if (expected.error) {
    check(!got && got.error() == *expected.error, "a get answer without errno=0 fails with the right text",
          got ? "read" : got.error());
    return;
  }
  check(got.ok(), "a get answer ending in errno=0 reads", got.ok() ? "" : got.error());
  check(*got == reference_stats(expected.lines), "the counters and handshake agree with the reference reading");
}

void check_adapt(std::string_view answer) {
  const platform::WallTime now{1'700'000'000, 500'000'000};
  crypto::SecretText adapted = platform::adapt_get_answer(answer, now);
  bool after_sec = false;
  std::string_view rest = adapted.view();
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    check(nl != std::string_view::npos, "every rewritten line ends with a line feed");
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (after_sec) {
      check(line.starts_with("last_handshake_time_nsec="), "a handshake age has its nanoseconds line next");
      auto nsec = reference_number(line.substr(25), UINT64_MAX);
      check(nsec && *nsec < 1'000'000'000u, "the nanoseconds of an age are below a second");
      after_sec = false;
      continue;
    }
    check(!line.starts_with("last_handshake_time_nsec="), "no nanoseconds line stands alone");
    if (line.starts_with("last_handshake_time_sec=")) {
      auto sec = reference_number(line.substr(24), UINT64_MAX);
      check(sec.has_value(), "a handshake age is a number of seconds");
      after_sec = true;
    }
  }
  check(!after_sec, "a handshake age has its nanoseconds line");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static FakeEngine engine;
  std::string_view answer(reinterpret_cast<const char *>(data), size);
  check_wg_get(engine, answer);
  check_adapt(answer);
  return 0;
}
