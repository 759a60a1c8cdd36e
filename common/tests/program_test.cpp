// The program runner's cases, one row each: what the child gets as its
// streams, descriptors and signals, and how its end comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "tindrell/program.hpp"
#include "tindrell/program_search.hpp"
#include "tindrell/unique_fd.hpp"

using namespace tindrell;

namespace {

using Step = ProgramFailure::Step;

ProgramSpec program(std::string name, std::vector<std::string> args) {
  ProgramSpec spec;
  spec.program = std::move(name);
  spec.args = std::move(args);
  return spec;
}

ProgramSpec sh(std::string script) { return program("sh", {"-c", std::move(script)}); }

template <class F> ProgramSpec with(ProgramSpec spec, F change) {
  change(spec);
  return spec;
}

std::string lines_of(std::size_t bytes) {
  std::string text(bytes, 'x');
  for (std::size_t i = 0; i < text.size(); i += 1000)
    text[i] = '\n';
  return text;
}

std::string link_of(const char *path) { return std::filesystem::read_symlink(path).string(); }

// Puts a pipe holding `text`, its write end closed, on this process's
// standard input for as long as it lives. Under a test runner that input is
// /dev/null already, which no child could tell from its own /dev/null.
class TypedInput {
public:
  explicit TypedInput(std::string_view text) : saved_(::dup(0)) {
    int fds[2];
    if (!saved_ || ::pipe(fds) != 0) return;
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    ok_ = ::write(write_end.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
          ::dup2(read_end.get(), 0) == 0;
  }
  ~TypedInput() {
    if (saved_) ::dup2(saved_.get(), 0);
  }
  TypedInput(const TypedInput &) = delete;
  TypedInput &operator=(const TypedInput &) = delete;
  bool ok() const { return ok_; }

private:
  UniqueFd saved_;
  bool ok_ = false;
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

struct Case {
  const char *name = "";
  ProgramSpec spec{};
  std::optional<ProgramFailure> failure{};
  std::string out{};
  std::string err{};
  int exit_code = 0;
  int signal = 0;
  bool overflow = false;
  bool timed_out = false;
};

ProgramFailure failed(Step step, int err) { return ProgramFailure{step, err}; }

std::vector<Case> cases() {
  const std::string big = lines_of(1 << 20);
  return {
      {.name = "both streams and the exit status",
       .spec = sh("printf out; printf err >&2; exit 3"),
       .out = "out",
       .err = "err",
       .exit_code = 3},
      {.name = "death by a signal", .spec = sh("kill -TERM $$"), .signal = SIGTERM},
      {.name = "arguments reach the program unchanged",
       .spec = program("printf", {"%s|", "a b", "$(id)", "*", "; rm -rf /", ""}),
       .out = "a b|$(id)|*|; rm -rf /||"},
      {.name = "an absolute path", .spec = program("/bin/echo", {"hi"}), .out = "hi\n"},
      {.name = "a program not on the path",
       .spec = program("tindrell-no-such-program", {}),
       .failure = failed(Step::start, ENOENT)},
      {.name = "a path that does not exist",
       .spec = program("/nonexistent/program", {}),
       .failure = failed(Step::start, ENOENT)},
      // `cat` on an inherited terminal or pipe would wait for ever.
      {.name = "standard input is /dev/null unless told", .spec = sh("cat; echo done"), .out = "done\n"},
      // Large input and large output at once must stall neither side.
      {.name = "fed input while output is read",
       .spec = with(sh("cat; cat /dev/null >&2"), [&](auto &s) { s.input = ProgramInput::Bytes{big}; }),
       .out = big},
      {.name = "empty fed input is an end of input",
       .spec = with(sh("cat; echo end"), [](auto &s) { s.input = ProgramInput::Bytes{}; }),
       .out = "end\n"},
      {.name = "input to a program that does not read",
       .spec = with(sh("exit 0"), [](auto &s) { s.input = ProgramInput::Bytes{std::string(1 << 20, 'x')}; }),
       .failure = failed(Step::input, EPIPE)},
      {.name = "discarded output",
       .spec =
           with(sh("echo out; echo err >&2; "
                   "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && [ \"$(readlink /proc/$$/fd/2)\" = /dev/null ]"),
                [](auto &s) {
                  s.out = ProgramOutput::discard;
                  s.err = ProgramOutput::discard;
                })},
      // Each names where its inherited stream leads on the one still captured.
      {.name = "inherited output",
       .spec = with(sh("echo \"$(readlink /proc/$$/fd/1)\" >&2"), [](auto &s) { s.out = ProgramOutput::inherit; }),
       .err = link_of("/proc/self/fd/1") + "\n"},
      {.name = "inherited error output",
       .spec = with(sh("echo \"$(readlink /proc/$$/fd/2)\""), [](auto &s) { s.err = ProgramOutput::inherit; }),
       .out = link_of("/proc/self/fd/2") + "\n"},
      {.name = "output past its limit kills the program",
       .spec = with(program("yes", {}), [](auto &s) { s.out_limit = 100000; }),
       .out = repeat("y\n", 50000),
       .signal = SIGKILL,
       .overflow = true},
      {.name = "output up to its limit is whole",
       .spec = with(sh("printf 12345"), [](auto &s) { s.out_limit = 5; }),
       .out = "12345"},
      {.name = "a program past its time limit is killed",
       .spec = with(sh("printf early; exec sleep 30"), [](auto &s) { s.time_limit = std::chrono::milliseconds(300); }),
       .out = "early",
       .signal = SIGKILL,
       .timed_out = true},
      {.name = "a program inside its time limit is whole",
       .spec = with(sh("printf done"), [](auto &s) { s.time_limit = std::chrono::seconds(60); }),
       .out = "done"},
      {.name = "error output past its limit is dropped",
       .spec = with(sh("head -c 300000 /dev/zero | tr '\\0' e >&2; echo ok"), [](auto &s) { s.err_limit = 10; }),
       .out = "ok\n",
       .err = "eeeeeeeeee"},
  };
}

TEST(RunProgram, Cases) {
  TypedInput typed("typed\n");
  ASSERT_TRUE(typed.ok());
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    auto r = run_program(c.spec);
    if (c.failure) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.failure);
      continue;
    }
    ASSERT_TRUE(r) << r.error().err;
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->out_overflow, c.overflow);
    EXPECT_EQ(r->timed_out, c.timed_out);
  }
}

// A writer into a program that stopped reading leaves no SIGPIPE behind for
// this thread.
TEST(RunProgram, NoSigpipeIsLeftPending) {
  auto r = run_program(with(sh("exit 0"), [](auto &s) { s.input = ProgramInput::Bytes{std::string(1 << 20, 'x')}; }));
  ASSERT_FALSE(r);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Another thread can end a program that waits by the id it was told.
TEST(RunProgram, TellsTheIdOfTheRunningChild) {
  std::thread ender;
  int told = 0;
  auto r = run_program(with(sh("echo $$; exec sleep 60"), [&](auto &s) {
    s.started = [&](int pid) {
      told = pid;
      ender = std::thread([pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(pid, SIGTERM);
      });
    };
  }));
  ender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::to_string(told) + "\n");
  EXPECT_EQ(r->signal, SIGTERM);
}

TEST(RunProgram, StandardInputFromADescriptorOrInherited) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  ASSERT_EQ(::write(write_end.get(), "typed\n", 6), 6);
  write_end.reset();
  auto from_fd = run_program(with(program("cat", {}), [&](auto &s) { s.input = ProgramInput::Fd{read_end.get()}; }));
  ASSERT_TRUE(from_fd);
  EXPECT_EQ(from_fd->out, "typed\n");

  TypedInput typed("typed\n");
  ASSERT_TRUE(typed.ok());
  auto ours = std::filesystem::read_symlink("/proc/self/fd/0");
  auto inherited = run_program(
      with(ProgramSpec{"readlink", {"/proc/self/fd/0"}}, [](auto &s) { s.input = ProgramInput::Inherit{}; }));
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->out, ours.string() + "\n");

  auto by_default = run_program(program("cat", {}));
  ASSERT_TRUE(by_default);
  EXPECT_EQ(by_default->out, "");
  auto typed_in = run_program(with(program("cat", {}), [](auto &s) { s.input = ProgramInput::Inherit{}; }));
  ASSERT_TRUE(typed_in);
  EXPECT_EQ(typed_in->out, "typed\n");
}

// Whatever the process holds open without close-on-exec (a library's socket,
// a plain pipe) stays out of the child, and so do the pipes of the exchange.
TEST(RunProgram, OnlyTheStandardDescriptorsReachTheChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(sock);
  for (auto input : {ProgramSpec{}.input, decltype(ProgramSpec{}.input){ProgramInput::Bytes{"x"}}}) {
    auto r = run_program(with(sh("ls /proc/$$/fd"), [&](auto &s) { s.input = input; }));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "0\n1\n2\n");
  }
}

// The C library keeps a few real-time signals of its own; the ordinary ones
// (1 to 31) are what a program expects to find at their defaults.
std::uint64_t ordinary_signals(const std::string &status, const std::string &field) {
  auto at = status.find(field + ":\t");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7fffffffull;
}

TEST(RunProgram, SignalMaskAndDispositionsAreReset) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto previous = ::signal(SIGINT, SIG_IGN);
  auto r = run_program(program("cat", {"/proc/self/status"}));
  ::signal(SIGINT, previous);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(ordinary_signals(r->out, "SigBlk"), 0u);
  EXPECT_EQ(ordinary_signals(r->out, "SigIgn"), 0u);
}

TEST(StartProgram, LeavesItRunningOrFailsToStart) {
  auto marker = std::filesystem::temp_directory_path() / ("tindrell-start-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  auto started = start_program("sh", {"-c", "echo started > \"$0\"", marker.string()});
  ASSERT_TRUE(started);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);

  auto missing = start_program("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ProgramFailure{Step::start, ENOENT}));
}

} // namespace

namespace {

// Sets an environment variable and the working folder for one test, and puts
// both back afterwards.
class PathAndFolder {
public:
  PathAndFolder(const std::string &path, const std::filesystem::path &folder)
      : old_folder_(std::filesystem::current_path()) {
    if (const char *old = std::getenv("PATH")) old_path_ = old;
    ::setenv("PATH", path.c_str(), 1);
    std::filesystem::current_path(folder);
  }
  ~PathAndFolder() {
    if (old_path_)
      ::setenv("PATH", old_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
    std::filesystem::current_path(old_folder_);
  }
  PathAndFolder(const PathAndFolder &) = delete;
  PathAndFolder &operator=(const PathAndFolder &) = delete;

private:
  std::optional<std::string> old_path_;
  std::filesystem::path old_folder_;
};

void write_script(const std::filesystem::path &file, const std::string &says) {
  std::filesystem::create_directories(file.parent_path());
  FILE *f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "#!/bin/sh\necho %s\n", says.c_str());
  std::fclose(f);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

} // namespace

// Root runs programs by name (`pfctl` in `sudo tindrell unblock`); an entry
// of PATH that is not absolute would let the working folder pick what runs.
TEST(RunProgram, PathSearchSkipsEntriesThatAreNotAbsolute) {
  char folder_template[] = "/tmp/tindrell-path-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path root(folder_template);
  const std::string name = "tindrell-path-probe";
  write_script(root / name, "planted-empty-entry");
  write_script(root / "bin" / name, "planted-relative");
  write_script(root / "sys" / name, "trusted");
  std::filesystem::create_directories(root / "dir" / name); // a folder by the name is no program
  const std::string sys = (root / "sys").string(), dir = (root / "dir").string();

  struct Row {
    const char *what;
    std::string path;
    std::optional<std::string> out; // nullopt: nothing found
  };
  const Row rows[] = {
      {"a relative entry first", "bin:" + sys, "trusted\n"},
      {"a dot entry first", ".:" + sys, "trusted\n"},
      {"an empty entry first", ":" + sys, "trusted\n"},
      {"an empty entry last", sys + ":", "trusted\n"},
      {"a folder by the program's name first", dir + ":" + sys, "trusted\n"},
      {"only relative entries", "bin:.::", std::nullopt},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    PathAndFolder env(row.path, root);
    auto r = run_program(program(name, {}));
    if (!row.out) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), failed(Step::start, ENOENT));
      continue;
    }
    ASSERT_TRUE(r) << r.error().err;
    EXPECT_EQ(r->out, *row.out);
  }
  std::filesystem::remove_all(root);
}

namespace {

// A Linux access list on a folder: its owner, one other user with every
// right, and a mask that keeps the mode bits at 0755, so that only the list
// tells it apart from a plain folder.
bool give_folder_an_acl(const std::filesystem::path &folder, std::uint32_t user) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t NONE = 0xffffffff;
  struct {
    std::uint32_t version = 2;
    Entry entries[5];
  } acl{2, {{0x01, 7, NONE}, {0x02, 7, user}, {0x04, 5, NONE}, {0x10, 5, NONE}, {0x20, 5, NONE}}};
  return ::setxattr(folder.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
}

} // namespace

// sudo keeps the caller's PATH on macOS, where /usr/local/bin often belongs
// to the user: as root, a folder that anyone but root could write is passed
// over, whatever its place on PATH.
TEST(RunProgram, AsRootThePathSearchSkipsFoldersAnotherUserCouldWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's search passes folders over";
  char folder_template[] = "/tmp/tindrell-path-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path root(folder_template);
  const std::string name = "tindrell-path-probe";
  write_script(root / "sys" / name, "trusted");
  ASSERT_EQ(::chmod((root / "sys").c_str(), 0755), 0);

  constexpr uid_t NOBODY = 65534;
  struct Row {
    const char *what;
    mode_t mode;
    uid_t owner;
    bool acl;
    bool used;
  };
  const Row rows[] = {
      {"root's alone", 0755, 0, false, true},         {"group may write", 0775, 0, false, false},
      {"others may write", 0757, 0, false, false},    {"anyone may write, sticky", 01777, 0, false, false},
      {"another user's", 0755, NOBODY, false, false}, {"with an access list", 0755, 0, true, false},
  };
  int n = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::filesystem::path folder = root / std::to_string(n++);
    write_script(folder / name, "planted");
    ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), row.owner, 0), 0);
    if (row.acl && !give_folder_an_acl(folder, NOBODY)) {
      std::printf("no access lists on %s: %s\n", root.c_str(), std::strerror(errno));
      continue;
    }
    PathAndFolder env(folder.string() + ":" + (root / "sys").string(), root);
    auto r = run_program(program(name, {}));
    ASSERT_TRUE(r) << r.error().err;
    EXPECT_EQ(r->out, row.used ? "planted\n" : "trusted\n");
  }
  std::filesystem::remove_all(root);
}

// With PATH unset, root's search looks only in the system's own folders, not
// in /usr/local, where a package manager may put anything: here a program is
// planted in root-only /usr/local/sbin and /usr/local/bin, in a mount
// namespace of the test's own.
TEST(RunProgram, AsRootAnUnsetPathSearchesOnlyTheSystemFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string name = "tindrell-path-probe";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 2: no namespace here; 0: nothing found; 1: a planted program found.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    for (const char *folder : {"/usr/local/sbin", "/usr/local/bin"}) {
      if (::mount("tindrell-test", folder, "tmpfs", 0, "mode=0755") != 0) ::_exit(2);
      std::string file = std::string(folder) + "/" + name;
      FILE *f = std::fopen(file.c_str(), "w");
      if (!f) ::_exit(2);
      std::fputs("#!/bin/sh\necho planted\n", f);
      std::fclose(f);
      if (::chmod(file.c_str(), 0755) != 0) ::_exit(2);
    }
    ::unsetenv("PATH");
    ::_exit(find_program(name) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a program planted in /usr/local was found";
}
