// The test relay (daemon/tools/pq_relay) on loopback, driven as the service's
// exchange will drive it.
#include "child_process.hpp"
#include "crypto/hex.hpp"
#include "crypto/mlkem1024.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tindrell::crypto {
namespace {

using test::RunningProgram;

// Port 0 means that the relay did not announce a port, so tests assert that it is not 0 before
// connecting.
struct Relay {
  std::unique_ptr<RunningProgram> program;
  std::uint16_t port = 0;
};

Relay start_relay(std::vector<std::string> extra) {
  std::vector<std::string> argv = {TINDRELL_PQ_RELAY, "--listen", "127.0.0.1", "--port", "0", "--count", "1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Relay relay{std::make_unique<RunningProgram>(argv)};
  auto line = relay.program->read_line();
  const std::string prefix = "listening on 127.0.0.1:";
  if (line && line->starts_with(prefix))
    relay.port = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
  return relay;
}

// Builds 4 bytes of magic, a version byte of 1, 32 bytes of public key and the 1568-byte
// encapsulation key, 1605 in all. The magic must have at least four characters, as four are copied
// whatever its length.
std::vector<std::uint8_t> request_for(const MlKem1024 &key, std::uint8_t key_byte = 0xab, const char *magic = "KSPQ") {
  std::vector<std::uint8_t> request(magic, magic + 4);
  request.push_back(1);
  request.insert(request.end(), 32, key_byte);
  request.insert(request.end(), key.encapsulation_key().begin(), key.encapsulation_key().end());
  return request;
}

// Sends the request, half-closes, and reads whatever comes back until the
// relay closes (or 5 seconds pass).
std::vector<std::uint8_t> talk_to_relay(std::uint16_t port, const std::vector<std::uint8_t> &request) {
  std::vector<std::uint8_t> answer;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{5, 0};
  // The limit holds for each recv call by itself; a timeout returns -1 and ends the read loop just
  // as a close does.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // A short send counts as a failure. MSG_NOSIGNAL turns a connection closed by the relay into an
  // error instead of a SIGPIPE that would end the test program.
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Marks the end of the request while leaving this side able to read the answer.
    shutdown(fd, SHUT_WR);
    std::uint8_t buf[4096];
    // Whatever arrived before the end is kept, so a cut-off answer comes back with its true
    // length, such as 1000 bytes for --close-after 1000.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.insert(answer.end(), buf, buf + n);
  } else {
    ADD_FAILURE() << "cannot reach the relay on port " << port;
  }
  close(fd);
  return answer;
}

MlKem1024 fresh_key() {
  auto key = MlKem1024::generate(system_random());
  EXPECT_TRUE(key.ok());
  return std::move(key).value();
}

TEST(PqRelayTool, AnswersWithACiphertextForTheKeyAndPrintsThePeer) {
  Relay relay = start_relay({});
  ASSERT_NE(relay.port, 0);
  MlKem1024 key = fresh_key();
  auto answer = talk_to_relay(relay.port, request_for(key));
  // 1573 = 4 bytes of magic + 1 version byte + 1568 bytes of ciphertext.
  ASSERT_EQ(answer.size(), 1573u);
  EXPECT_EQ(std::string(answer.begin(), answer.begin() + 4), "KSPQ");
  EXPECT_EQ(answer[4], 1);
  auto secret = key.decapsulate(std::span(answer).subspan(5));
  ASSERT_TRUE(secret.ok());
  auto line = relay.program->read_line();
  ASSERT_TRUE(line);
  // The expected preshared key comes from decapsulating the answer, so a match shows that both
  // ends hold the same secret.
  EXPECT_EQ(*line, "exchange public_key=" + hex_encode(std::vector<std::uint8_t>(32, 0xab)) +
                       " preshared_key=" + hex_encode(secret->span()));
  EXPECT_EQ(relay.program->wait(), 0);
}

TEST(PqRelayTool, MisbehavesOnRequest) {
  struct Case {
    std::vector<std::string> args;
    std::size_t size;
    std::function<void(const std::vector<std::uint8_t> &)> check;
  };
  // Each row gives the extra arguments, the expected answer length and a check of the bytes; a
  // null check means that the length says enough.
  const Case cases[] = {
      {{"--close-after", "1000"}, 1000, nullptr},
      {{"--bad-magic"}, 1573, [](const auto &a) { EXPECT_EQ(a[0], 'X'); }},
      {{"--bad-version"}, 1573, [](const auto &a) { EXPECT_EQ(a[4], 2); }},
      {{"--silent"}, 0, nullptr},
      {{"--random-ciphertext"},
       1573,
       [](const auto &a) { EXPECT_EQ(std::string(a.begin(), a.begin() + 5), "KSPQ\x01"); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    Relay relay = start_relay(c.args);
    ASSERT_NE(relay.port, 0);
    MlKem1024 key = fresh_key();
    auto answer = talk_to_relay(relay.port, request_for(key));
    EXPECT_EQ(answer.size(), c.size);
    // The length guard keeps a check from indexing into a short or empty answer.
    if (c.check && answer.size() == c.size) c.check(answer);
    // A deliberately bad answer still counts as the one exchange, and the relay exits with 0.
    EXPECT_EQ(relay.program->wait(), 0);
  }
}

TEST(PqRelayTool, RefusesARequestWithTheWrongMagic) {
  Relay relay = start_relay({});
  ASSERT_NE(relay.port, 0);
  MlKem1024 key = fresh_key();
  EXPECT_TRUE(talk_to_relay(relay.port, request_for(key, 0xab, "KSPX")).empty());
  // A refused request must not produce an exchange line.
  EXPECT_EQ(relay.program->read_line(200), std::nullopt);
}

TEST(PqRelayTool, HandsThePeerToTheHookWithTheSecretOnStandardInput) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char dir_template[] = "/tmp/tindrell-relay-hook-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::filesystem::path dir(dir_template);
  std::filesystem::path hook = dir / "hook", record = dir / "record";
  {
    std::FILE *f = std::fopen(hook.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The hook records its argument count and first argument, then appends its standard input. A
    // secret passed as a second argument would change the count from 1 to 2.
    std::fprintf(f, "#!/bin/sh\necho \"$#:$1\" > '%s'\ncat >> '%s'\n", record.c_str(), record.c_str());
    // Closing writes out the buffered script, which has to be complete before the relay starts it.
    std::fclose(f);
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  }
  Relay relay = start_relay({"--hook", hook.string()});
  ASSERT_NE(relay.port, 0);
  MlKem1024 key = fresh_key();
  // Key byte 0x01 also shows that the hex text keeps its leading zeros.
  auto answer = talk_to_relay(relay.port, request_for(key, 0x01));
  ASSERT_EQ(answer.size(), 1573u);
  auto secret = key.decapsulate(std::span(answer).subspan(5));
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(relay.program->wait(), 0); // the hook has run before the relay ends
  // The first newline comes from echo; the last is sent by the relay, since cat adds none.
  EXPECT_EQ(test::read_file(record.string()),
            "1:" + hex_encode(std::vector<std::uint8_t>(32, 0x01)) + "\n" + hex_encode(secret->span()) + "\n");
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tindrell::crypto
