// The real seams, wired once by `main` (and used by tests that run real
// programs, with fakes first on PATH).
#pragma once

#include "seams.hpp"

namespace tindrell::cli {

using tindrell::ProcessEnvironment;

class SystemTerminal : public Terminal {
public:
  explicit SystemTerminal(ProgramRunner &runner) : runner_(runner) {}
  bool is_terminal(int fd) const override;
  void set_echo(int fd, bool on) override; // stty
private:
  ProgramRunner &runner_;
};

class SystemClock : public Clock {
public:
  std::uint64_t unix_now() const override;
  // One second; a signal that interrupts it does not shorten it.
  void watch_pause() override;
};

} // namespace tindrell::cli
