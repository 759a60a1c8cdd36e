// Runs the client headless: fake terminal, environment and clock; real
// programs, with fake ones first on PATH where a test puts them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "system.hpp"

namespace tindrell::cli::testing {

class FakeEnvironment : public Environment {
public:
  std::map<std::string, std::string, std::less<>> values;
  std::optional<std::string> get(std::string_view name) const override {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

class FakeTerminal : public Terminal {
public:
  std::set<int> terminals; // descriptors that count as terminals
  std::vector<bool> echo_calls;
  bool is_terminal(int fd) const override { return terminals.count(fd) > 0; }
  void set_echo(int, bool on) override { echo_calls.push_back(on); }
};

class FakeClock : public Clock {
public:
  std::uint64_t now = 1'700'000'000;
  int pauses = 0;
  std::function<void()> on_pause;
  std::uint64_t unix_now() const override { return now; }
  void watch_pause() override {
    ++pauses;
    if (on_pause) on_pause();
  }
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

struct Harness {
  FakeEnvironment environment;
  FakeTerminal terminal;
  FakeClock clock;
  SystemProgramRunner runner;
  std::string state_path = "/nonexistent/tindrell-test/state.json";
  int in_fd = 0;
  Terminal *real_terminal = nullptr; // used instead of the fake when set

  RunResult run(const std::vector<std::string> &args) {
    std::ostringstream out, err;
    Console console{out, err, in_fd};
    System system{environment, real_terminal ? *real_terminal : terminal, clock, runner, state_path};
    RunResult r;
    r.code = cli_main(args, console, system);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
};

// A temporary folder that is removed with everything in it.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// Fake programs in a folder put first on PATH for the life of the object.
// Each records its arguments, one call per line, in "<name>.log".
class FakePrograms {
public:
  FakePrograms();
  ~FakePrograms();
  // A program that logs its arguments, prints `output` and exits with `status`.
  void add(const std::string &name, const std::string &output = "", int status = 0);
  // A program that logs its arguments and runs `body` (shell text).
  void add_script(const std::string &name, const std::string &body);
  // The logged calls of `name`, one entry per call.
  std::vector<std::string> calls(const std::string &name) const;
  const std::filesystem::path &dir() const { return dir_.path(); }

private:
  TempDir dir_;
  std::string old_path_;
};

std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const std::string &text);

} // namespace tindrell::cli::testing
