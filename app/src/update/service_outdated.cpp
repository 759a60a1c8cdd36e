/*
 * Compares the app's version with the last reported one; with no outcome yet, or an error text,
 * the answer is false.
 */
#include "update/service_outdated.hpp"

#include "tindrell/version.hpp"
#include "update/constants.hpp"

namespace tindrell::app {

bool is_service_outdated(const std::optional<std::variant<Status, std::string>> &last) {
  if (!last) return false;
  const Status *status = std::get_if<Status>(&*last);
  return status && is_newer_version(APP_VERSION, status->version);
}

} // namespace tindrell::app
