// A verified update the app may install.
#pragma once

#include <cstdint>
#include <string>

namespace tindrell::app {

struct UpdateInfo {
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const UpdateInfo &) const = default;
};

} // namespace tindrell::app
