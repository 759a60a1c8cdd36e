// Getting written bytes onto the disk itself, not just into a cache.
#pragma once

#include "tindrell/result.hpp"

namespace tindrell::platform {

// On macOS `fsync` only reaches the drive's cache, so F_FULLFSYNC is used
// there; Linux's `fsync` already flushes the device. Retried when a signal
// interrupts it.
Result<void> sync_to_storage(int fd);

} // namespace tindrell::platform
