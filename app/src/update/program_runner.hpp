// Starting the external programs of the updater (curl, ditto, open): an
// argument list and never a shell, so no downloaded or user-chosen text can
// change what runs. Behind an interface so tests put fakes in its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tindrell/result.hpp"

namespace tindrell::app {

struct RunOptions {
  // Without capture the program writes where the app writes.
  bool capture = true;
  // Standard output is read up to one byte past this, then the program is
  // killed: a server that announces no size cannot make us hold more.
  std::optional<std::uint64_t> stdout_limit;
};

struct ProgramOutput {
  int exit_status = 0; // -1 when a signal ended the program
  std::string out;
  std::string err;
  bool out_overflow = false; // more than stdout_limit bytes were written
  bool operator==(const ProgramOutput &) const = default;
};

class ProgramRunner {
public:
  virtual ~ProgramRunner() = default;
  // Runs with empty standard input and waits for the end. Fails with the
  // system's text only when the program cannot be started.
  virtual Result<ProgramOutput> run(const std::string &program, const std::vector<std::string> &args,
                                    const RunOptions &options) = 0;
  // Starts without waiting; nothing is captured.
  virtual Result<void> start(const std::string &program, const std::vector<std::string> &args) = 0;
};

class PosixProgramRunner final : public ProgramRunner {
public:
  Result<ProgramOutput> run(const std::string &program, const std::vector<std::string> &args,
                            const RunOptions &options) override;
  Result<void> start(const std::string &program, const std::vector<std::string> &args) override;
};

} // namespace tindrell::app
