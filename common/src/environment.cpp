/*
 * Reads environment variables; an unset one gives nullopt, one set to nothing an empty string.
 */
#include "tindrell/environment.hpp"

#include <cstdlib>

namespace tindrell {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  // getenv needs a terminated name, which a string_view does not promise.
  const char *value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

} // namespace tindrell
