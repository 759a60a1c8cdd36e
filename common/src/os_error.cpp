/*
 * Joins strerror's text with the number, as in "No such file or directory (os error 2)".
 */
#include "tindrell/os_error.hpp"

#include <cstring>

namespace tindrell {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

} // namespace tindrell
