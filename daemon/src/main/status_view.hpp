// The status record as the service knows it: built from the state alone,
// with no engine or network call, so that it can be built at every release
// of the state lock.
#pragma once

#include <optional>
#include <string>

#include "main/state.hpp"
#include "tindrell/messages.hpp"

namespace tindrell::daemon {

// The status record, built with the lock held. The engine's counters are
// those of the last reading taken from the tunnel that stands.
Status status_record(const DaemonState &state);

// The stored country when the country list is empty or carries it, else none.
std::optional<std::string> selected_country(const DaemonState &state);

} // namespace tindrell::daemon
