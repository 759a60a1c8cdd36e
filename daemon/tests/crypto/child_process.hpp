// Runs a program (no shell) and collects its standard output; the child is
// always reaped, also when the test fails on the way.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tindrell::crypto::test {

struct ChildResult {
  int exit_status = -1;
  std::string out;
};

// nullopt when the program could not be started.
std::optional<ChildResult> run_program(const std::vector<std::string> &argv);

// The full path of `name` on PATH, if any.
std::optional<std::string> find_on_path(const std::string &name);

} // namespace tindrell::crypto::test

namespace tindrell::crypto::test {

// A program left running beside the test, its standard output on a pipe. The
// destructor ends it (SIGTERM to its own pid) and reaps it.
class RunningProgram {
public:
  explicit RunningProgram(const std::vector<std::string> &argv);
  RunningProgram(const RunningProgram &) = delete;
  RunningProgram &operator=(const RunningProgram &) = delete;
  ~RunningProgram();

  bool started() const { return pid_ > 0; }
  // The next line without its newline; nullopt at end of output or after
  // `timeout_ms` without one.
  std::optional<std::string> read_line(int timeout_ms = 5000);
  // Exit status once it ends by itself; -1 if it had to be stopped.
  int wait(int timeout_ms = 5000);

private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

} // namespace tindrell::crypto::test
