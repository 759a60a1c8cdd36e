/*
 * Listens on one TCP socket and takes connections one after another, each handled to its end
 * before the next accept. serve_one reads a request, encapsulates a fresh secret to the client's
 * key, sends the ciphertext, and only then prints the exchange and runs the hook. Since run_hook
 * waits for its program, a slow hook delays the next client. Problems with one connection go to
 * stderr and leave the loop running.
 */
#include "server.hpp"

#include "crypto/hex.hpp"
#include "crypto/mlkem1024.hpp"
#include "relay_protocol.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tindrell::pq_relay {
namespace {

// Owns one descriptor and closes it on every way out of a scope. Copying is deleted because two
// owners would close the same number twice.
class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

std::string errno_text() { return std::strerror(errno); }

// Reads exactly `size` bytes; false on end of stream, time-out or error.
bool read_exact(int fd, std::uint8_t *data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    // A stream may deliver the request in pieces, so each call asks only for what is still
    // missing. Zero means the peer closed; a time-out arrives as -1 with an errno other than
    // EINTR.
    ssize_t n = recv(fd, data + at, size - at, 0);
    if (n > 0)
      at += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return false;
  }
  return true;
}

// Sockets and pipes alike; SIGPIPE is ignored in main.
bool write_all(int fd, const std::uint8_t *data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    ssize_t n = write(fd, data + at, size - at);
    if (n > 0)
      at += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return false;
  }
  return true;
}

// Hands the new peer to the hook: public key as argument, secret on standard
// input, so that the secret never shows in a process listing.
void run_hook(const std::string &program, const std::string &public_key, const std::string &preshared_key) {
  int in[2];
  if (pipe(in) != 0) {
    std::fprintf(stderr, "hook: %s\n", errno_text().c_str());
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    // The child must drop its copy of the write end, or a hook that reads to end of file would
    // never see the end.
    close(in[1]);
    execl(program.c_str(), program.c_str(), public_key.c_str(), static_cast<char *>(nullptr));
    std::fprintf(stderr, "hook: cannot run %s: %s\n", program.c_str(), errno_text().c_str());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which must not run
    // or be flushed a second time.
    _exit(127);
  }
  // With the parent's read end closed, writing to a hook that has already gone fails with EPIPE
  // instead of filling a pipe nobody reads.
  close(in[0]);
  if (pid > 0) {
    std::string line = preshared_key + "\n";
    if (!write_all(in[1], reinterpret_cast<const std::uint8_t *>(line.data()), line.size()))
      std::fprintf(stderr, "hook: cannot write to %s\n", program.c_str());
  }
  // Has to come before waitpid: a hook reading to end of file exits only after this close, so
  // waiting first would deadlock.
  close(in[1]);
  if (pid < 0) {
    std::fprintf(stderr, "hook: %s\n", errno_text().c_str());
    return;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "hook: %s failed\n", program.c_str());
}

void serve_one(int fd, const Options &o) {
  timeval timeout{10, 0}; // a stalled client must not hold the relay for ever
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  std::vector<std::uint8_t> raw(REQUEST_BYTES);
  if (!read_exact(fd, raw.data(), raw.size())) {
    std::fprintf(stderr, "bad request: request too short\n");
    return;
  }
  auto request = parse_request(raw);
  if (!request) {
    std::fprintf(stderr, "bad request: %s\n", request.error().c_str());
    return;
  }
  if (o.silent) {
    std::uint8_t sink[256];
    // Discards input until the client closes, an error occurs or nothing arrives for the 10-second
    // receive time-out.
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    return;
  }

  crypto::MlKemCiphertext ciphertext{};
  // Stays "none" with random_ciphertext, where no shared secret exists; the hook is skipped then
  // too.
  std::string preshared_key = "none";
  if (o.random_ciphertext) {
    if (!crypto::system_random().fill(ciphertext)) {
      std::fprintf(stderr, "random source failed\n");
      return;
    }
  } else {
    auto enc = crypto::mlkem1024_encapsulate(request->encapsulation_key, crypto::system_random());
    if (!enc) {
      std::fprintf(stderr, "bad request: %s\n", enc.error().c_str());
      return;
    }
    ciphertext = enc->ciphertext;
    preshared_key = crypto::hex_encode(enc->secret.span());
  }
  auto answer = build_answer(ciphertext, o.bad_magic ? std::uint8_t{'X'} : MAGIC[0], o.bad_version ? 2 : VERSION);
  // A close_after of 0 sends nothing, and one above the answer's 1573 bytes is cut to that size. A
  // shortened answer still counts as sent, so the exchange is printed and the hook run.
  std::size_t size = o.close_after ? std::min(*o.close_after, answer.size()) : answer.size();
  if (!write_all(fd, answer.data(), size)) {
    std::fprintf(stderr, "send failed: %s\n", errno_text().c_str());
    return;
  }
  std::string public_key = crypto::hex_encode(request->wireguard_public_key);
  std::printf("exchange public_key=%s preshared_key=%s\n", public_key.c_str(), preshared_key.c_str());
  // Stdout is fully buffered when it is a pipe, so without the flush a test reading it would not
  // see the line in time.
  std::fflush(stdout);
  if (o.hook && !o.random_ciphertext) run_hook(*o.hook, public_key, preshared_key);
}

} // namespace

Result<void> serve(const Options &o) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(o.port);
  if (inet_pton(AF_INET, o.listen.c_str(), &addr.sin_addr) != 1) return fail("not an IPv4 address: " + o.listen);
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  if (listener.get() < 0 || setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener.get(), 16) != 0)
    return fail("cannot listen on " + o.listen + ":" + std::to_string(o.port) + ": " + errno_text());
  // With port 0 the kernel picks a free port; reading the address back lets the line below show
  // the real one.
  socklen_t len = sizeof addr;
  getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &len);
  std::printf("listening on %s:%u\n", o.listen.c_str(), static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);

  // Each accepted connection counts, even one whose exchange failed. A count of 0 returns without
  // accepting any.
  for (std::uint64_t served = 0; !o.count || served < *o.count;) {
    // Close-on-exec keeps the connection out of the hook program, which could otherwise hold it
    // open after the relay closes it.
    UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return fail("accept: " + errno_text());
    }
    serve_one(conn.get(), o);
    ++served;
  }
  return {};
}

} // namespace tindrell::pq_relay
