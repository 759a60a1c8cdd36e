// What one run of the client works with: its streams, its seams, and the
// output choices made once at start.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "seams.hpp"
#include "tindrell/product.hpp"

namespace tindrell::cli {

struct Console {
  std::ostream &out;
  std::ostream &err;
  int in_fd = 0; // standard input
  // The system's error number of a failed write to `out`, where it is known.
  std::function<int()> out_error = {};
};

struct System {
  const Environment &environment;
  Terminal &terminal;
  Clock &clock;
  ProgramRunner &runner;
  // The service's state file; `unblock` edits it as root when the service is down.
  std::string state_path = std::string(STATE_DIR) + "/" + STATE_FILE_NAME;
};

struct Session {
  const Console &console;
  System &system;
  bool json = false;
  bool watch = false;
  bool colour = false;          // bold and dim on standard output
  bool out_is_terminal = false; // service texts are made safe for the terminal
  bool err_is_terminal = false;

  std::ostream &out() const { return console.out; }
  std::ostream &err() const { return console.err; }
};

} // namespace tindrell::cli
