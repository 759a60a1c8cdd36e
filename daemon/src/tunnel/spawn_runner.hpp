// The production `CommandRunner`: posix_spawnp, no shell.
#pragma once

#include "tunnel/commands.hpp"

namespace tindrell::tunnel {

class SpawnRunner final : public CommandRunner {
public:
  // The program is looked up on the executable path; it gets the default
  // signal mask and dispositions whatever the service has set for itself.
  // Output is captured through pipes that are read and written together, so
  // a program that writes a lot while its input is fed cannot stall.
  CommandOutcome run(const Command &command) override;
};

} // namespace tindrell::tunnel
