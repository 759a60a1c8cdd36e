#include "update/service_outdated.hpp"

#include "tindrell/version.hpp"
#include "update/constants.hpp"

namespace tindrell::app {

bool is_service_outdated(const std::optional<Result<Status>> &last) {
  if (!last || !last->ok()) return false;
  return is_newer_version(APP_VERSION, last->value().version);
}

} // namespace tindrell::app
