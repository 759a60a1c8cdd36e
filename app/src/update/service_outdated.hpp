// Whether the running network service is older than the app.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "tindrell/messages.hpp"

namespace tindrell::app {

// `last` is the outcome of the last status round trip kept by the main
// thread: none yet, an error text or a status. A reported version that is
// empty or not a number counts as zeros, so such a service is outdated.
bool is_service_outdated(const std::optional<std::variant<Status, std::string>> &last);

} // namespace tindrell::app
