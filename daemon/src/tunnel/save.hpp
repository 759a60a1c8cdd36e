// The one way the owners of what a tunnel changes have their record written
// down: the state file keeps the kill switch's references and the DNS
// backup, and a change to either must be on disk before the machine changes.
#pragma once

#include <functional>

#include "tindrell/result.hpp"

namespace tindrell::tunnel {

// Writes the record down at once; its error is the save's. An empty one
// keeps no record.
using Save = std::function<Result<void>()>;

} // namespace tindrell::tunnel
