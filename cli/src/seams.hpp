// What the client needs from its surroundings, as small interfaces so that
// tests run headless and without waiting. `main` wires the real ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tindrell/environment.hpp"
#include "tindrell/program_runner.hpp"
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

} // namespace tindrell::cli
