/*
 * Resolves the /proc/self/exe link to the running program's absolute path, or gives nullopt on
 * failure.
 */
#include "tindrell/executable_path.hpp"

#include <climits>
#include <cstdlib>

namespace tindrell {

std::optional<std::string> executable_path() {
  char resolved[PATH_MAX];
  if (!::realpath("/proc/self/exe", resolved)) return std::nullopt;
  return std::string(resolved);
}

} // namespace tindrell
