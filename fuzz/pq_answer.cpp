// The relay's answer in the post-quantum exchange, served over loopback to
// the real client: too short fails as incomplete, a wrong magic or version as
// malformed, anything else of full length gives two keys in lower-case hex.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "main/pq_exchange.hpp"
#include "support/check.hpp"

using namespace tindrell;
using tindrell::fuzz::check;

namespace {

// Random bytes that repeat from run to run, so a crash replays.
class FixedRandom final : public crypto::RandomSource {
public:
  Result<void> fill(std::span<std::uint8_t> out) override {
    for (auto &b : out)
      b = static_cast<std::uint8_t>(next_++ * 131 + 7);
    return {};
  }

private:
  unsigned next_ = 0;
};

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      __builtin_trap();
    port = ntohs(addr.sin_port);
  }
};

bool lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One relay: takes the whole request, answers with `answer`, hangs up.
void serve(int listener, std::string_view answer) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::string request;
  char buf[2048];
  while (request.size() < daemon::PQ_REQUEST_BYTES) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  for (std::size_t sent = 0; sent < answer.size();) {
    ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static Listener listener;
  std::string_view answer(reinterpret_cast<const char *>(data), size);
  std::thread relay(serve, listener.fd, answer);

  daemon::PqExchangeOptions options;
  options.destination = {"127.0.0.1", listener.port};
  options.connect_timeout = std::chrono::milliseconds(2000);
  options.io_timeout = std::chrono::milliseconds(2000);
  FixedRandom random;
  auto keys = daemon::pq_exchange(options, random);
  relay.join();

  const bool full = size >= daemon::PQ_ANSWER_BYTES;
  const bool framed = full && std::memcmp(data, daemon::PQ_MAGIC, 4) == 0 && data[4] == daemon::PQ_VERSION;
  if (!full) {
    check(!keys && keys.error() == "the server did not complete the key exchange", "a short answer is incomplete",
          keys ? "accepted" : keys.error());
  } else if (!framed) {
    check(!keys && keys.error() == "malformed key exchange answer", "a wrong magic or version is malformed",
          keys ? "accepted" : keys.error());
  } else {
    // Implicit rejection: any ciphertext of the right size gives a secret.
    check(keys.ok(), "a full, framed answer gives keys", keys ? "" : keys.error());
    check(lower_hex64(keys->private_key.view()) && lower_hex64(keys->preshared_key.view()),
          "both keys are 64 lower-case hex");
    check(keys->private_key != keys->preshared_key, "the key and the secret differ");
  }
  return 0;
}
