// Where the updater finds the macOS programs it starts. Tests point these at
// stand-ins; the app uses the defaults.
#pragma once

#include <string>

namespace tindrell::app {

struct ToolPaths {
  std::string curl = "/usr/bin/curl";
  std::string ditto = "/usr/bin/ditto";
  std::string open = "/usr/bin/open";
  bool operator==(const ToolPaths &) const = default;
};

} // namespace tindrell::app
