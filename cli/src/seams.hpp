// What the client needs from its surroundings, as small interfaces so that
// tests run headless and without waiting. `main` wires the real ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tindrell/environment.hpp"
#include "tindrell/result.hpp"

namespace tindrell::cli {

using tindrell::Environment;

class Terminal {
public:
  virtual ~Terminal() = default;
  virtual bool is_terminal(int fd) const = 0;
  // Switches the echo of the terminal on `fd` on or off; failures are ignored.
  virtual void set_echo(int fd, bool on) = 0;
};

class Clock {
public:
  virtual ~Clock() = default;
  // Whole Unix seconds; 0 before 1970.
  virtual std::uint64_t unix_now() const = 0;
  // The pause between two status requests of watch mode.
  virtual void watch_pause() = 0;
};

// An external program started with an argument list and no shell.
struct Command {
  enum class Output { Inherit, Discard, Capture };
  std::vector<std::string> argv; // argv[0] is looked up on PATH
  int stdin_fd = -1;             // -1: inherited
  Output out = Output::Inherit;  // Capture is for standard output only
  Output err = Output::Inherit;
};

struct CommandOutcome {
  std::optional<int> exit_status; // none when a signal ended the program
  std::string out;                // captured standard output
  bool operator==(const CommandOutcome &) const = default;
};

class CommandRunner {
public:
  virtual ~CommandRunner() = default;
  // Fails only when the program could not be started or waited for.
  virtual Result<CommandOutcome> run(const Command &command) = 0;
};

} // namespace tindrell::cli
