/*
 * Tests `login` with its number taken from the command line, a pipe or a terminal. In each case
 * the client has to reduce the input to 16 digits before it sends anything, and a bad number ends
 * with code 2 and no request. The terminal tests also check that echo is off while the number is
 * read and on again afterwards, first with a fake terminal that notes the calls and then with a
 * real pseudo terminal.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "fake_service.hpp"
#include "harness.hpp"
#include "render.hpp"
#include "samples.hpp"

using namespace tindrell;
using namespace tindrell::cli;
using namespace tindrell::cli::testing;

namespace {

const std::string DIGITS_TEXT = "tindrell: An account number is 16 digits.\nRun `tindrell help` for usage.\n";

// Standard input from a pipe holding `text`.
class PipeInput {
public:
  explicit PipeInput(const std::string &text) {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    // Everything is written before anyone reads, so the text has to fit into the pipe's buffer.
    // The write end is closed afterwards, which lets a reader see the end of the input.
    if (::write(fds_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write");
    ::close(fds_[1]);
  }
  ~PipeInput() { ::close(fds_[0]); }
  int fd() const { return fds_[0]; }

private:
  int fds_[2];
};

} // namespace

// The words are joined and separators dropped, so four groups of four digits make one number. A
// full number followed by "7" has 17 digits and is refused, not cut to 16.
TEST(Login, NumberOnTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<Request> requests;
  } cases[] = {
      {{"login", "1234", "5678", "9012", "3456"}, 0, {Request::Login{"1234567890123456"}}},
      {{"login", "1234-5678-9012-3456"}, 0, {Request::Login{"1234567890123456"}}},
      {{"login", "12345"}, 2, {}},
      {{"login", "1234567890123456", "7"}, 2, {}},
  };
  for (const auto &c : cases) {
    Harness h;
    // An answer is ready for the refused cases too, so their empty request list shows that the
    // client never asked.
    FakeService service(h.environment, {status_answer(logged_in_status())});
    auto r = h.run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.code == 0 ? "" : DIGITS_TEXT);
    EXPECT_EQ(r.out, c.code == 0 ? render_status(logged_in_status(), false, h.clock.now) : "");
    EXPECT_EQ(service.requests(), c.requests);
    // A number given as an argument leaves the terminal's echo alone.
    EXPECT_TRUE(h.terminal.echo_calls.empty());
  }
}

// Digits are picked out of the first line and the text around them is ignored. Bytes that are not
// valid UTF-8 refuse the line even when it holds all 16 digits.
TEST(Login, NumberFromAPipe) {
  struct Case {
    std::string input;
    int code;
    std::string err;
    std::vector<Request> requests;
  } cases[] = {
      {"1234 5678 9012 3456\n", 0, "", {Request::Login{"1234567890123456"}}},
      {"no: 1234-5678-9012-3456 thanks\nrest\n", 0, "", {Request::Login{"1234567890123456"}}},
      {"1234567890123456", 0, "", {Request::Login{"1234567890123456"}}}, // no final line feed
      {"\n1234567890123456\n", 2, DIGITS_TEXT, {}},                      // only the first line counts
      {"", 2, DIGITS_TEXT, {}},
      {"1234567890123456\xff\n",
       2,
       "tindrell: stream did not contain valid UTF-8\nRun `tindrell help` for usage.\n",
       {}},
  };
  for (const auto &c : cases) {
    FakePrograms programs;
    // Stands in for the real program so that a call would be logged; the check at the end expects
    // none, because a pipe has no echo to switch.
    programs.add("stty");
    PipeInput input(c.input);
    Harness h;
    FakeService service(h.environment, {status_answer(logged_in_status())});
    SystemTerminal terminal(h.runner); // the real check and the real `stty` call
    h.real_terminal = &terminal;
    h.in_fd = input.fd();
    auto r = h.run({"login"});
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input; // no prompt
    EXPECT_EQ(service.requests(), c.requests) << c.input;
    EXPECT_TRUE(programs.calls("stty").empty()) << c.input;
  }
}

// A number of the right length goes to the service, whose refusal is a failure with code 1 and no
// usage hint.
TEST(Login, RefusedAccount) {
  PipeInput input("1234123412341234\n");
  Harness h;
  FakeService service(h.environment, {error_answer("This account number does not exist.")});
  h.in_fd = input.fd();
  auto r = h.run({"login"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tindrell: This account number does not exist.\n");
}

TEST(Login, PromptOnATerminalTurnsEchoOffForTheReadOnly) {
  // Four digits are too few, so the command fails after the read, the path on which echo must
  // still come back. The prompt appears despite `--json`.
  PipeInput input("1234\n");
  Harness h;
  // There is no service, and none is needed: the number is refused before any request.
  FakeService service(h.environment, std::vector<std::string>{});
  h.in_fd = input.fd();
  h.terminal.terminals = {input.fd()};
  auto r = h.run({"login", "--json"});
  EXPECT_EQ(h.terminal.echo_calls, (std::vector<bool>{false, true}));
  // Echo is back on before the error is reported.
  EXPECT_EQ(r.err, "Account number: \n" + DIGITS_TEXT);
}

// Types a number into a pseudo terminal while the client waits for it. The two `stty` calls set
// the pace: the test types after the first has switched echo off and goes on after the second has
// restored it.
TEST(Login, PseudoTerminalPromptDoesNotEcho) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);

  // The real `stty`, announcing each call through a FIFO the test reads.
  FakePrograms programs;
  auto fifo = programs.dir() / "calls";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is opened first, because opening a FIFO for writing without blocking fails
  // while it has no reader.
  int calls = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(calls, 0);
  int keep_open = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); // no end of file between two calls
  ASSERT_GE(keep_open, 0);
  // The full path is needed, as plain `stty` would find this script again through PATH. The
  // announcement comes after the change, so echo is already off when the test types.
  programs.add_script("stty", "/bin/stty \"$@\"\necho \"$*\" > '" + fifo.string() + "'");
  auto wait_call = [&]() -> std::string {
    pollfd p{calls, POLLIN, 0};
    // Waits up to ten seconds, so a client that never calls `stty` fails the test and does not
    // hang it.
    if (::poll(&p, 1, 10'000) != 1) return "timeout";
    char buf[64];
    ssize_t n = ::read(calls, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  };

  Harness h;
  FakeService service(h.environment, {status_answer(logged_in_status())});
  SystemTerminal terminal(h.runner);
  h.real_terminal = &terminal;
  h.in_fd = slave;
  RunResult r;
  // The client blocks while reading the number, so it needs its own thread.
  std::thread client([&] { r = h.run({"login"}); });
  EXPECT_EQ(wait_call(), "-echo\n");
  const std::string typed = "4321 4321 4321 4321\n";
  // Text written to the master side arrives as typed input on the slave side.
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(wait_call(), "echo\n");
  // The thread writes `r`, so it has to be finished before the result is looked at.
  client.join();

  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Account number: \n");
  EXPECT_EQ(service.requests(), std::vector<Request>{Request::Login{"4321432143214321"}});
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  // Nothing of the number came back on the terminal's screen side.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char screen[256];
  // Reading does not block here; with nothing to read the result is negative and counts as an
  // empty screen.
  ssize_t n = ::read(master, screen, sizeof screen);
  EXPECT_EQ(std::string(screen, n > 0 ? static_cast<std::size_t>(n) : 0).find("4321"), std::string::npos);
  ::close(keep_open);
  ::close(calls);
  ::close(master);
  ::close(slave);
}
