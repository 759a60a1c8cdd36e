// The client's side of the post-quantum exchange on our own ML-KEM-1024, for
// the rig's hand-driven check before the service takes over: it proves that
// our decapsulation agrees with the relay's independent encapsulation over a
// real tunnel. Prints "PRIVATE_KEY_HEX PRESHARED_KEY_HEX" on success.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/mlkem1024.hpp"
#include "crypto/random.hpp"
#include "crypto/x25519.hpp"

using namespace tindrell::crypto;

namespace {

// Returns the exit status so that main can fail in one statement; the reason goes to stderr and
// stdout stays free for the keys.
int die(const std::string &why) {
  std::fprintf(stderr, "pq-client: %s\n", why.c_str());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  const char *host = argc > 1 ? argv[1] : "10.64.0.1";
  std::array<std::uint8_t, 32> private_key{};
  if (auto r = system_random().fill(private_key); !r) return die(r.error());
  auto public_key = x25519_public_key(private_key);
  if (!public_key) return die(public_key.error());
  auto kem = MlKem1024::generate(system_random());
  if (!kem) return die(kem.error());

  // The request is a 5-byte header, the 32-byte X25519 public key and the 1568-byte encapsulation
  // key, 1605 bytes in this order.
  std::vector<std::uint8_t> request{'K', 'S', 'P', 'Q', 1};
  request.insert(request.end(), public_key->begin(), public_key->end());
  auto ek = kem->encapsulation_key();
  request.insert(request.end(), ek.begin(), ek.end());

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(1337);
  if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) return die("bad address");
  // Five seconds for each blocking call, so a silent relay ends in an error and not in a hang.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    return die(std::string("connect: ") + std::strerror(errno));
  for (std::size_t sent = 0; sent < request.size();) {
    // One call may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return, where SIGPIPE would end the process without a message.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return die(std::string("send: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  // The same 5-byte header plus an ML-KEM-1024 ciphertext of 1568 bytes.
  std::array<std::uint8_t, 1573> answer{};
  for (std::size_t got = 0; got < answer.size();) {
    ssize_t n = ::recv(fd, answer.data() + got, answer.size() - got, 0);
    // Zero means the relay closed early and a negative value covers the timeout; either way a
    // partial answer is never decapsulated.
    if (n <= 0) return die("the relay did not complete the exchange");
    got += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  if (std::memcmp(answer.data(), "KSPQ\x01", 5) != 0) return die("malformed answer");
  auto secret = kem->decapsulate(std::span<const std::uint8_t>(answer).subspan(5));
  if (!secret) return die(secret.error());
  // The X25519 private key comes first, then the decapsulated secret as the preshared key.
  std::printf("%s %s\n", hex_encode(private_key).c_str(), hex_encode(secret->span()).c_str());
  return 0;
}
