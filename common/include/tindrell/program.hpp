// Starting another program: found on the executable path unless its name
// holds a "/", given an argument list and never a shell, so no text put into
// an argument can change what runs. The child gets descriptors 0, 1 and 2 and
// nothing else the process has open, and the default signal mask and
// dispositions whatever the caller has set for itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tindrell/result.hpp"

namespace tindrell {

struct ProgramInput {
  struct Null {};    // /dev/null
  struct Inherit {}; // the caller's own standard input
  struct Fd {        // a descriptor of the caller's (a terminal, say)
    int fd = -1;
  };
  struct Bytes { // fed through a pipe while the output is read
    std::string bytes;
  };
};

enum class ProgramOutput { capture, discard, inherit };

struct ProgramSpec {
  std::string program;
  std::vector<std::string> args{}; // after argv[0], which is `program`
  std::variant<ProgramInput::Null, ProgramInput::Inherit, ProgramInput::Fd, ProgramInput::Bytes> input{};
  ProgramOutput out = ProgramOutput::capture;
  ProgramOutput err = ProgramOutput::capture;
  // Captured standard output is read up to one byte past this, then the
  // program is killed: a producer that never stops cannot make us hold more.
  std::optional<std::size_t> out_limit{};
  // Captured error output past this is read and dropped.
  std::optional<std::size_t> err_limit{};
  // A program still running this long after its start is killed, whatever it
  // waits for (a name lookup, a peer that never answers).
  std::optional<std::chrono::milliseconds> time_limit{};
  // Told the child's process id once it runs, on the calling thread, so that
  // another thread can end a program that waits on a person.
  std::function<void(int pid)> started{};
};

struct ProgramResult {
  std::string out; // captured bytes, raw
  std::string err;
  bool out_overflow = false; // more than `out_limit` bytes came; the program was killed
  bool timed_out = false;    // it ran past `time_limit` and was killed
  int exit_code = 0;         // when it exited
  int signal = 0;            // the signal that ended it, 0 when it exited
  bool succeeded() const { return signal == 0 && exit_code == 0; }
};

// The step that failed and the system's error number; callers word it.
struct ProgramFailure {
  enum class Step {
    start, // nothing ran
    input, // writing the fed bytes failed (the program ran to its end)
    wait,  // reading its output or waiting for it failed (it was killed)
  };
  Step step = Step::start;
  int err = 0;
  bool operator==(const ProgramFailure &) const = default;
};

// Runs the program and waits for its end. Both captured outputs are read, and
// the input written, together, so a program that writes a lot while it is fed
// cannot stall. A write into a program that stopped reading raises no SIGPIPE.
Result<ProgramResult, ProgramFailure> run_program(const ProgramSpec &spec);

// Starts the program and leaves it running: standard input /dev/null, both
// outputs inherited. The child is not reaped; this is for a caller about to
// exit and hand over to it.
Result<void, ProgramFailure> start_program(const std::string &program, const std::vector<std::string> &args);

} // namespace tindrell
