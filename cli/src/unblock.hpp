// Lifting the kill switch, through the service or, when it does not answer,
// by hand as root.
#pragma once

#include "cli_error.hpp"
#include "context.hpp"

namespace tindrell::cli {

Outcome unblock(Session &session);

} // namespace tindrell::cli
