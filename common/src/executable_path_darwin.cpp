/*
 * Asks dyld for the running program's path and resolves the symbolic links in it; nullopt when
 * either step fails.
 */
#include "tindrell/executable_path.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mach-o/dyld.h>
#include <vector>

namespace tindrell {

std::optional<std::string> executable_path() {
  uint32_t size = PATH_MAX;
  std::vector<char> raw(size);
  if (::_NSGetExecutablePath(raw.data(), &size) != 0) {
    // The first call told the size it needs.
    raw.resize(size);
    if (::_NSGetExecutablePath(raw.data(), &size) != 0) return std::nullopt;
  }
  // realpath needs room for PATH_MAX bytes here, whatever size `raw` grew to.
  char resolved[PATH_MAX];
  if (!::realpath(raw.data(), resolved)) return std::nullopt;
  return std::string(resolved);
}

} // namespace tindrell
