// The command line as positional words and flags.
#pragma once

#include <string>
#include <vector>

#include "cli_error.hpp"

namespace tindrell::cli {

struct CommandLine {
  std::vector<std::string> words;
  bool json = false;
  bool watch = false;
  bool operator==(const CommandLine &) const = default;
};

// The arguments after the program name; options may stand anywhere.
CliResult<CommandLine> scan_arguments(const std::vector<std::string> &args);

} // namespace tindrell::cli
