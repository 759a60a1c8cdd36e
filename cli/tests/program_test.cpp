// The real `tindrell` program: exit codes, and an interrupted login prompt on
// a pseudo-terminal, which must leave the terminal echoing.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "fake_service.hpp"
#include "harness.hpp"
#include "samples.hpp"
#include "tindrell/os_error.hpp"

using namespace tindrell::cli;
using namespace tindrell::cli::testing;

extern char **environ;

namespace {

const std::string PROGRAM = TINDRELL_PROGRAM;

// The program's standard output, its error output discarded; `before` comes
// ahead of the program on its command line (a shell that redirects, say).
RunResult run_program(const std::vector<std::string> &args, const std::vector<std::string> &before = {},
                      tindrell::ProgramOutput err = tindrell::ProgramOutput::discard) {
  std::vector<std::string> argv = before;
  argv.push_back(PROGRAM);
  argv.insert(argv.end(), args.begin(), args.end());
  tindrell::ProgramSpec command;
  command.program = argv[0];
  command.args.assign(argv.begin() + 1, argv.end());
  command.input = tindrell::ProgramInput::Inherit{};
  command.err = err;
  tindrell::SystemProgramRunner runner;
  auto outcome = runner.run(command);
  RunResult r;
  if (outcome && outcome->signal == 0) r.code = outcome->exit_code;
  if (outcome) r.out = outcome->out;
  return r;
}

// Reads the terminal's screen side until `text` shows up.
bool wait_for_output(int master, const std::string &text) {
  std::string seen;
  while (seen.find(text) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return false;
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool echo_on(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  return (t.c_lflag & ECHO) != 0;
}

} // namespace

TEST(Program, ExitCodes) {
  ::setenv("TINDRELL_SOCKET", "/nonexistent/tindrell.sock", 1);
  EXPECT_EQ(run_program({"--version"}).out, "tindrell 0.7.1\n");
  EXPECT_EQ(run_program({"--version"}).code, 0);
  EXPECT_EQ(run_program({"-x"}).code, 2);
  EXPECT_EQ(run_program({"status"}).code, 3);
  ::unsetenv("TINDRELL_SOCKET");
}

// Output that cannot be written is a failure, not silent success: a script
// reading the JSON must not get nothing and exit status 0.
TEST(Program, AFailedWriteOfTheOutputIsReported) {
  // Standard output goes to the full device, error output is what is read.
  auto to_full_device = [](const std::vector<std::string> &args) {
    return run_program(args, {"sh", "-c", "exec \"$0\" \"$@\" 2>&1 > /dev/full"}, tindrell::ProgramOutput::inherit);
  };
  ::setenv("TINDRELL_SOCKET", "/nonexistent/tindrell.sock", 1);
  const std::string expected = "tindrell: " + tindrell::os_error_text(ENOSPC) + "\n";
  auto version = to_full_device({"version"});
  EXPECT_EQ(version.code, 1);
  EXPECT_EQ(version.out, expected);

  FakeEnvironment unused;
  FakeService service(unused, {status_answer(connected_status())});
  ::setenv("TINDRELL_SOCKET", service.socket().c_str(), 1);
  auto status = to_full_device({"status", "--json"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.out, expected);
  ::unsetenv("TINDRELL_SOCKET");
}

TEST(Program, InterruptedPromptSwitchesEchoBackOn) {
  for (int signal : {SIGINT, SIGTERM}) {
    FakePrograms programs;
    auto fifo = programs.dir() / "calls";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int calls = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int keep_open = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(calls, 0);
    programs.add_script("stty", "/bin/stty \"$@\"\necho \"$*\" > '" + fifo.string() + "'");
    auto wait_call = [&]() -> std::string {
      pollfd p{calls, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) return "timeout";
      char buf[64];
      ssize_t n = ::read(calls, buf, sizeof buf);
      return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    };

    // Everything the child needs is prepared before the fork.
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("TINDRELL_SOCKET=")) env_text.push_back(*e);
    env_text.push_back("TINDRELL_SOCKET=/nonexistent/tindrell.sock");
    std::vector<char *> envp;
    for (auto &e : env_text)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string login = "login";
    char *argv[] = {const_cast<char *>(PROGRAM.c_str()), login.data(), nullptr};

    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    ASSERT_TRUE(wait_for_output(master, "Account number: "));
    EXPECT_EQ(wait_call(), "-echo\n");
    EXPECT_FALSE(echo_on(slave));
    if (signal == SIGINT) {
      ASSERT_EQ(::write(master, "\x03", 1), 1); // Ctrl-C typed on the terminal
    } else {
      ::kill(pid, SIGTERM);
    }
    EXPECT_EQ(wait_call(), "echo\n");

    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
      ::poll(nullptr, 0, 10); // the child ends right after its last stty call
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal);
    }
    EXPECT_TRUE(echo_on(slave));
    ::close(slave);
    ::close(master);
    ::close(keep_open);
    ::close(calls);
  }
}
