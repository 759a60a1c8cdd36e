// The test relay's TCP service: one exchange per connection, served in turn.
#pragma once

#include "options.hpp"
#include "tindrell/result.hpp"

namespace tindrell::pq_relay {

// Runs until `count` connections have been served (for ever without it);
// fails only when it cannot listen.
Result<void> serve(const Options &options);

} // namespace tindrell::pq_relay
