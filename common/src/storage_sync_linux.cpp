/*
 * Flushes a file to storage with fsync, starting over when a signal interrupts it.
 */
#include "tindrell/storage_sync.hpp"

#include <cerrno>
#include <unistd.h>

#include "tindrell/os_error.hpp"

namespace tindrell {

Result<void> sync_to_storage(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return fail(os_error_text(errno));
  return {};
}

} // namespace tindrell
