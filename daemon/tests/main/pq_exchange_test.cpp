/*
 * Runs pq_exchange against a relay on the loopback interface and checks the keys, error texts and
 * timing it returns. A fake relay on its own thread accepts one connection, reads the whole
 * request and then answers, misbehaves or stays silent according to its mode. It keeps the request
 * and the secret it derived, so a test can compare them with the client's keys once the exchange
 * has returned. One test talks to the separate relay program instead, and the last covers a
 * refused connection and a failing random source.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "child_process.hpp"
#include "connect_fakes.hpp"
#include "crypto/hex.hpp"
#include "crypto/mlkem1024.hpp"
#include "crypto/x25519.hpp"
#include "main/pq_exchange.hpp"

using namespace tindrell;
using namespace tindrell::daemon;
using namespace std::chrono_literals;

namespace {

// A full answer is 5 header bytes plus a 1568-byte ciphertext, so 1573 sends at 20 ms take about
// 31 s.
constexpr auto DRIBBLE_INTERVAL = 20ms; // the whole answer would take over 30 s

// The relay's side of one exchange on 127.0.0.1, on a thread of its own.
class LoopbackRelay {
public:
  // What the relay does after reading a complete request. Silent sends nothing; the other modes
  // differ in the header, the ciphertext, the number of bytes sent or how the sending side ends.
  enum class Mode {
    Answer,
    AnswerAndStayOpen,
    CloseAfter1000,
    Version2,
    WrongMagic,
    Silent,
    RandomCiphertext,
    Dribble
  };

  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
  // for options(). The socket is listening before the thread starts, so a client may connect as
  // soon as the constructor returns. The checks are EXPECT because gtest's ASSERT cannot be used
  // in a constructor.
  explicit LoopbackRelay(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdowns come before the join because they wake a thread blocked in accept or recv;
  // without them the join could hang. connection_ is still -1 if no client was accepted.
  ~LoopbackRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  // Sets the destination and nothing else, so the time-outs keep their defaults until a test
  // overrides them.
  PqExchangeOptions options() const {
    PqExchangeOptions o;
    o.destination = {"127.0.0.1", port_};
    return o;
  }

  // Both are filled on the relay's thread before the answer goes out, so read them after
  // pq_exchange has succeeded. secret_hex stays empty in the modes that never encapsulate.
  std::vector<std::uint8_t> request;
  std::string secret_hex;

private:
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    connection_ = fd;
    request.resize(PQ_REQUEST_BYTES);
    std::size_t got = 0;
    // TCP may deliver the request in pieces, so keep reading until it is complete or the client
    // closes.
    while (got < request.size()) {
      ssize_t n = ::recv(fd, request.data() + got, request.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Cut to what really arrived: a short request then shows in its size, and it gets no answer.
    request.resize(got);
    if (mode_ != Mode::Silent && got == PQ_REQUEST_BYTES) answer(fd);
    // Hold the connection until the client closes it (or the test ends).
    char sink[64];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  }

  void answer(int fd) {
    crypto::MlKemCiphertext ciphertext{};
    // Right length but not made for the client's key: the bytes run 7, 38, 69 and so on, modulo
    // 256.
    if (mode_ == Mode::RandomCiphertext) {
      for (std::size_t i = 0; i < ciphertext.size(); ++i)
        ciphertext[i] = static_cast<std::uint8_t>(i * 31 + 7);
    } else {
      // The ML-KEM key starts at byte 37, after the 5-byte header and the 32-byte X25519 key.
      auto enc =
          crypto::mlkem1024_encapsulate(std::span<const std::uint8_t>(request).subspan(37), crypto::system_random());
      ASSERT_TRUE(enc) << enc.error();
      ciphertext = enc->ciphertext;
      secret_hex = crypto::hex_encode(enc->secret.span());
    }
    std::vector<std::uint8_t> out = {'K', 'S', 'P', 'Q', 1};
    if (mode_ == Mode::WrongMagic) out[0] = 'X';
    if (mode_ == Mode::Version2) out[4] = 2;
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    // 1000 bytes hold a valid header and part of the ciphertext, 573 bytes short of the full
    // answer.
    std::size_t size = mode_ == Mode::CloseAfter1000 ? 1000 : out.size();
    // 500 surplus bytes make 2073 in all. The size is taken again after the resize so that they
    // are really sent.
    if (mode_ == Mode::AnswerAndStayOpen) out.resize(out.size() + 500, 0xAA);
    if (mode_ == Mode::AnswerAndStayOpen) size = out.size();
    if (mode_ == Mode::Dribble) {
      // A byte at a time, each well within the per-read time-out, until the
      // client goes.
      for (std::uint8_t byte : out) {
        // Once the client has gone, a send fails and ends the loop. MSG_NOSIGNAL turns the
        // SIGPIPE, which would kill the test process, into an error return.
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(DRIBBLE_INTERVAL);
      }
      return;
    }
    ASSERT_EQ(::send(fd, out.data(), size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
    // Ends the sending side only, so the client reads end of stream after the last byte while
    // serve() can still wait for it to close. The other modes leave the stream open, and the
    // client must decide from the bytes or its time-outs.
    if (mode_ == Mode::CloseAfter1000 || mode_ == Mode::Answer) ::shutdown(fd, SHUT_WR);
  }

  Mode mode_;
  int listener_ = -1;
  // Atomic because the relay's thread sets it while the destructor reads it from the test's
  // thread.
  std::atomic<int> connection_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(PqExchange, DefaultsAreTheRelayServiceAndItsTimeOuts) {
  PqExchangeOptions o;
  EXPECT_EQ(o.destination, (PqDestination{"10.64.0.1", 1337}));
  EXPECT_EQ(o.connect_timeout, 8s);
  EXPECT_EQ(o.io_timeout, 5s);
  // Room for the slowest connect and one stalled read, and no more.
  EXPECT_EQ(o.time_limit, 15s);
  EXPECT_FALSE(o.stop);
}

// A relay that dribbles its answer never trips the per-read time-out; the
// exchange still ends at its time limit, or at once when a disconnect asks.
TEST(PqExchange, ADribblingRelayIsCutOff) {
  struct Case {
    const char *name;
    std::chrono::milliseconds time_limit;
    std::chrono::milliseconds cancel_after; // 0: never
    const char *error;
  } cases[] = {
      {"time limit", 1s, 0ms, "the server did not complete the key exchange"},
      {"cancelled", 60s, 500ms, "Cancelled."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackRelay relay(LoopbackRelay::Mode::Dribble);
    std::atomic<bool> cancel{false};
    PqExchangeOptions options = relay.options();
    options.time_limit = c.time_limit;
    // Polled by the exchange on this thread while the disconnect thread sets the flag, hence the
    // atomic.
    options.stop = [&] { return cancel.load(); };
    std::thread disconnect([&] {
      if (c.cancel_after == 0ms) return;
      std::this_thread::sleep_for(c.cancel_after);
      cancel = true;
    });
    auto started = std::chrono::steady_clock::now();
    auto keys = pq_exchange(options, crypto::system_random());
    auto took = std::chrono::steady_clock::now() - started;
    disconnect.join();
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), c.error);
    // The earliest permitted end: min(1 s, 1 s) = 1 s for the time limit, min(60 s, 500 ms) = 500
    // ms for the cancel.
    EXPECT_GE(took, std::min(c.time_limit, c.cancel_after == 0ms ? c.time_limit : c.cancel_after));
    // Far below the 31 s of a full dribble and the 60 s limit of the second case, so neither can
    // have ended the exchange.
    EXPECT_LT(took, 10s) << "held for " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST(PqExchange, SharesTheRelaysSecret) {
  for (auto mode : {LoopbackRelay::Mode::Answer, LoopbackRelay::Mode::AnswerAndStayOpen}) {
    Result<PqKeys> keys = fail("not run");
    auto started = std::chrono::steady_clock::now();
    LoopbackRelay relay(mode);
    keys = pq_exchange(relay.options(), crypto::system_random());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(keys) << keys.error();
    // An answer followed by more bytes and an open connection is not waited on.
    EXPECT_LT(took, 2s);

    // 5 header bytes, 32 for the X25519 key and 1568 for the ML-KEM-1024 key.
    ASSERT_EQ(relay.request.size(), 1605u);
    // The explicit length 5 takes in the version byte after the four letters.
    EXPECT_EQ(std::string(relay.request.begin(), relay.request.begin() + 5), std::string("KSPQ\x01", 5));
    auto raw = crypto::hex_decode_key(keys->private_key.view());
    ASSERT_TRUE(raw);
    auto public_key = crypto::x25519_public_key(*raw);
    // The request must carry the public half of the private key handed back, or the tunnel keys
    // would not match.
    EXPECT_TRUE(std::equal(public_key->begin(), public_key->end(), relay.request.begin() + 5));
    EXPECT_EQ(keys->preshared_key.view(), relay.secret_hex);
    EXPECT_EQ(keys->private_key.size(), 64u);
  }
}

TEST(PqExchange, AgreesWithTheRelayTool) {
  // Port 0 again: the program reports the port it got on its first line, which has to be read
  // before connecting.
  tindrell::crypto::test::RunningProgram relay(
      {TINDRELL_PQ_RELAY, "--listen", "127.0.0.1", "--port", "0", "--count", "1"});
  ASSERT_TRUE(relay.started());
  auto listening = relay.read_line();
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_TRUE(listening && listening->starts_with(prefix));
  PqExchangeOptions options;
  options.destination = {"127.0.0.1", static_cast<std::uint16_t>(std::stoi(listening->substr(prefix.size())))};

  auto keys = pq_exchange(options, crypto::system_random());
  ASSERT_TRUE(keys) << keys.error();
  auto raw = crypto::hex_decode_key(keys->private_key.view());
  auto public_key = crypto::x25519_public_key(*raw);
  // The relay prints its own view of both keys, so equality shows that two separate processes
  // agree.
  EXPECT_EQ(relay.read_line(), "exchange public_key=" + crypto::hex_encode(*public_key) +
                                   " preshared_key=" + std::string(keys->preshared_key.view()));
  EXPECT_EQ(relay.wait(), 0);
}

TEST(PqExchange, FailuresOfTheRelay) {
  struct Case {
    LoopbackRelay::Mode mode;
    const char *error;
  };
  // The two malformed answers have full length and a genuine ciphertext; one header byte is the
  // sole reason to refuse them.
  const std::vector<Case> cases = {
      {LoopbackRelay::Mode::CloseAfter1000, "the server did not complete the key exchange"},
      {LoopbackRelay::Mode::Version2, "malformed key exchange answer"},
      {LoopbackRelay::Mode::WrongMagic, "malformed key exchange answer"},
  };
  for (const Case &c : cases) {
    LoopbackRelay relay(c.mode);
    auto keys = pq_exchange(relay.options(), crypto::system_random());
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), c.error);
  }
}

TEST(PqExchange, SilenceCostsTheReceiveTimeOut) {
  LoopbackRelay relay(LoopbackRelay::Mode::Silent);
  PqExchangeOptions options = relay.options();
  // Well under the 5 s default, so the 3 s upper bound below also shows that this option is the
  // one in force.
  options.io_timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto keys = pq_exchange(options, crypto::system_random());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), "the server did not complete the key exchange");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

// ML-KEM rejects implicitly: decapsulating a foreign ciphertext of the right length yields a
// pseudorandom secret instead of an error. The exchange therefore succeeds, although the two sides
// do not share that secret.
TEST(PqExchange, ForeignCiphertextStillGivesASecret) {
  LoopbackRelay relay(LoopbackRelay::Mode::RandomCiphertext);
  auto keys = pq_exchange(relay.options(), crypto::system_random());
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->preshared_key.size(), 64u);
}

TEST(PqExchange, NoRelayOrNoRandomness) {
  // A port nobody listens on: bind one and close it again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len);
  ::close(fd);
  PqExchangeOptions options;
  options.destination = {"127.0.0.1", ntohs(at.sin_port)};
  auto refused = pq_exchange(options, crypto::system_random());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string("key exchange: ") + std::strerror(ECONNREFUSED));

  tindrell::daemon::testing::FakeRandom broken;
  broken.failure = "OS Error: 5";
  // The port still refuses connections, so getting the random source's error shows that it takes
  // precedence over a failed connect.
  auto no_random = pq_exchange(options, broken);
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error(), "OS Error: 5");
}

} // namespace
