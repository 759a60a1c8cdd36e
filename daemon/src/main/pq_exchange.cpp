#include "main/pq_exchange.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/mlkem1024.hpp"
#include "crypto/secret.hpp"
#include "crypto/x25519.hpp"
#include "platform/unique_fd.hpp"
#include "tindrell/os_descriptors.hpp"
#include "tindrell/unix_socket.hpp"

namespace tindrell::daemon {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

using steady = std::chrono::steady_clock;

// How often a wait looks at the cancel flag: a disconnect is felt within it.
constexpr std::chrono::milliseconds CANCEL_CHECK{100};
constexpr const char *CANCELLED = "Cancelled.";

// The exchange's own limits: one deadline for all of it, and the check of a
// disconnect or a newer wish.
struct Limits {
  steady::time_point deadline;
  const std::function<bool()> &stop;
  bool cancelled() const { return stop && stop(); }
};

enum class Wait { Ready, TimedOut, Cancelled };

// Waits for `events` until `until` or the exchange's deadline, whichever
// comes first; a failing wait counts as a time-out.
Wait wait_for(int fd, short events, steady::time_point until, const Limits &limits) {
  until = std::min(until, limits.deadline);
  for (;;) {
    if (limits.cancelled()) return Wait::Cancelled;
    auto now = steady::now();
    if (now >= until) return Wait::TimedOut;
    if (ready_before(fd, events, std::min(until, now + CANCEL_CHECK))) return Wait::Ready;
  }
}

// The socket stays non-blocking: every wait goes through `wait_for`.
Result<platform::UniqueFd> connect_before(const PqDestination &to, std::chrono::milliseconds timeout,
                                          const Limits &limits) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(to.port);
  if (::inet_pton(AF_INET, to.ipv4.c_str(), &address.sin_addr) != 1) return fail("key exchange: " + errno_text(EINVAL));

  // A relay that goes away while we write must not end the service with
  // SIGPIPE.
  platform::UniqueFd fd = open_socket(AF_INET, SOCK_STREAM);
  if (!fd) return fail("key exchange: " + errno_text(errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail("key exchange: " + errno_text(errno));

  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return fail("key exchange: " + errno_text(errno));
    switch (wait_for(fd.get(), POLLOUT, steady::now() + timeout, limits)) {
    case Wait::Cancelled: return fail(CANCELLED);
    case Wait::TimedOut: return fail("key exchange: " + errno_text(ETIMEDOUT));
    case Wait::Ready: break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) return fail("key exchange: " + errno_text(error));
  }
  return fd;
}

// Each stall may last `stall` (the relay's send and receive time-out), the
// whole transfer no longer than the exchange's deadline.
Result<void> send_all(int fd, const std::uint8_t *data, std::size_t size, std::chrono::milliseconds stall,
                      const Limits &limits) {
  auto progress = steady::now();
  for (std::size_t at = 0; at < size;) {
    ssize_t n = send_no_signal(fd, data + at, size - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      progress = steady::now();
    } else if (n == 0) {
      return fail("key exchange: failed to write whole buffer");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      switch (wait_for(fd, POLLOUT, progress + stall, limits)) {
      case Wait::Cancelled: return fail(CANCELLED);
      case Wait::TimedOut: return fail("key exchange: " + errno_text(EAGAIN));
      case Wait::Ready: break;
      }
    } else if (errno != EINTR) {
      return fail("key exchange: " + errno_text(errno));
    }
  }
  return {};
}

// Exactly `size` bytes and never one more: whatever the relay sends after its
// answer stays unread.
Result<void> receive_exact(int fd, std::uint8_t *data, std::size_t size, std::chrono::milliseconds stall,
                           const Limits &limits) {
  auto progress = steady::now();
  for (std::size_t at = 0; at < size;) {
    ssize_t n = ::recv(fd, data + at, size - at, 0);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      progress = steady::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Wait waited = wait_for(fd, POLLIN, progress + stall, limits);
      if (waited == Wait::Cancelled) return fail(CANCELLED);
      if (waited == Wait::Ready) continue;
    }
    return fail("the server did not complete the key exchange");
  }
  return {};
}

} // namespace

Result<PqKeys> pq_exchange(const PqExchangeOptions &options, crypto::RandomSource &random) {
  crypto::SecretBytes<32> private_key;
  if (auto filled = random.fill(private_key.span()); !filled) return std::move(filled).take_error();
  auto public_key = crypto::x25519_public_key(private_key.span());
  if (!public_key) return std::move(public_key).take_error();

  auto kem = crypto::MlKem1024::generate(random);
  if (!kem) return fail("ML-KEM key generation failed");
  auto encapsulation_key = kem->encapsulation_key();

  // The key generation above is quick; the deadline bounds what the relay
  // controls.
  const Limits limits{steady::now() + options.time_limit, options.stop};
  auto fd = connect_before(options.destination, options.connect_timeout, limits);
  if (!fd) return std::move(fd).take_error();

  std::vector<std::uint8_t> request;
  request.reserve(PQ_REQUEST_BYTES);
  request.insert(request.end(), std::begin(PQ_MAGIC), std::end(PQ_MAGIC));
  request.push_back(PQ_VERSION);
  request.insert(request.end(), public_key->begin(), public_key->end());
  request.insert(request.end(), encapsulation_key.begin(), encapsulation_key.end());
  if (auto sent = send_all(fd->get(), request.data(), request.size(), options.io_timeout, limits); !sent)
    return std::move(sent).take_error();

  std::array<std::uint8_t, PQ_ANSWER_BYTES> answer{};
  if (auto got = receive_exact(fd->get(), answer.data(), answer.size(), options.io_timeout, limits); !got)
    return std::move(got).take_error();
  ::shutdown(fd->get(), SHUT_RDWR);

  if (!std::equal(std::begin(PQ_MAGIC), std::end(PQ_MAGIC), answer.begin()) || answer[4] != PQ_VERSION)
    return fail("malformed key exchange answer");

  auto secret = kem->decapsulate(std::span<const std::uint8_t>(answer).subspan(5));
  if (!secret) return fail("key exchange: decapsulation failed");
  return PqKeys{crypto::hex_encode_secret(private_key.span()), crypto::hex_encode_secret(secret->span())};
}

} // namespace tindrell::daemon
