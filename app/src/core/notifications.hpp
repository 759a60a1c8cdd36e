// The system notification for a status change the user did not ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/events.hpp"

namespace tindrell::app {

// The text to show when the tunnel dropped or came back between `before` and
// `now`, or none. Nothing is shown while a request of the user is pending, nor
// when either answer is an error text.
std::optional<std::string> status_notification(const std::optional<StatusOutcome> &before, const StatusOutcome &now,
                                               std::uint32_t pending_requests);

} // namespace tindrell::app
