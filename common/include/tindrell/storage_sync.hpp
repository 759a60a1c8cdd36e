// Getting written bytes onto the disk itself, not just into a cache.
#pragma once

#include "tindrell/result.hpp"

namespace tindrell {

// On macOS fsync only reaches the drive's cache and a second call is needed;
// Linux's fsync already flushes the device. Retried when a signal interrupts
// it; fails with the system's error text.
Result<void> sync_to_storage(int fd);

} // namespace tindrell
