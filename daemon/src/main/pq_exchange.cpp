#include "main/pq_exchange.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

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

namespace tindrell::daemon {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

timeval to_timeval(std::chrono::milliseconds d) {
  auto ms = std::max<std::int64_t>(d.count(), 1);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

Result<platform::UniqueFd> connect_with_timeout(const PqDestination &to, std::chrono::milliseconds timeout) {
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
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("key exchange: " + errno_text(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail("key exchange: " + errno_text(errno));
      if (ready == 0) return fail("key exchange: " + errno_text(ETIMEDOUT));
      break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) return fail("key exchange: " + errno_text(error));
  }
  if (::fcntl(fd.get(), F_SETFL, flags) != 0) return fail("key exchange: " + errno_text(errno));
  return fd;
}

Result<void> set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv = to_timeval(timeout);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(errno_text(errno));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(errno_text(errno));
  return {};
}

Result<void> send_all(int fd, const std::uint8_t *data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    ssize_t n = send_no_signal(fd, data + at, size - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail("key exchange: failed to write whole buffer");
    } else if (errno != EINTR) {
      return fail("key exchange: " + errno_text(errno));
    }
  }
  return {};
}

// Exactly `size` bytes and never one more: whatever the relay sends after its
// answer stays unread.
bool receive_exact(int fd, std::uint8_t *data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    ssize_t n = ::recv(fd, data + at, size - at, 0);
    if (n > 0)
      at += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return false;
  }
  return true;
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

  auto fd = connect_with_timeout(options.destination, options.connect_timeout);
  if (!fd) return std::move(fd).take_error();
  if (auto set = set_timeouts(fd->get(), options.io_timeout); !set) return std::move(set).take_error();

  std::vector<std::uint8_t> request;
  request.reserve(PQ_REQUEST_BYTES);
  request.insert(request.end(), std::begin(PQ_MAGIC), std::end(PQ_MAGIC));
  request.push_back(PQ_VERSION);
  request.insert(request.end(), public_key->begin(), public_key->end());
  request.insert(request.end(), encapsulation_key.begin(), encapsulation_key.end());
  if (auto sent = send_all(fd->get(), request.data(), request.size()); !sent) return std::move(sent).take_error();

  std::array<std::uint8_t, PQ_ANSWER_BYTES> answer{};
  bool complete = receive_exact(fd->get(), answer.data(), answer.size());
  if (!complete) return fail("the server did not complete the key exchange");
  ::shutdown(fd->get(), SHUT_RDWR);

  if (!std::equal(std::begin(PQ_MAGIC), std::end(PQ_MAGIC), answer.begin()) || answer[4] != PQ_VERSION)
    return fail("malformed key exchange answer");

  auto secret = kem->decapsulate(std::span<const std::uint8_t>(answer).subspan(5));
  if (!secret) return fail("key exchange: decapsulation failed");
  return PqKeys{crypto::hex_encode_secret(private_key.span()), crypto::hex_encode_secret(secret->span())};
}

} // namespace tindrell::daemon
