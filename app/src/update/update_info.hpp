// A verified available update: built only from a manifest that passed every
// check, carried from the checker to the main thread and on to the install.
#pragma once

#include <cstdint>
#include <string>

namespace tindrell::app {

struct UpdateInfo {
  std::string version;    // valid dotted version, newer than APP_VERSION
  std::string sha256;     // 64 lower-case hexadecimal digits of the archive
  std::uint64_t size = 0; // archive bytes, 1 to LARGEST_ARCHIVE
  bool operator==(const UpdateInfo &) const = default;
};

} // namespace tindrell::app
