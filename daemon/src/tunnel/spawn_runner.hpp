// The production `CommandRunner`: the shared program runner, no shell.
#pragma once

#include "tunnel/commands.hpp"

namespace tindrell::tunnel {

class SpawnRunner final : public CommandRunner {
public:
  // The program is looked up on the executable path and gets only the three
  // standard descriptors, whatever else the service holds open (the control
  // plane's connections among them).
  CommandOutcome run(const Command &command) override;
};

} // namespace tindrell::tunnel
