/*
 * Repeats one flush call, chosen per platform, until it succeeds or truly fails; the descriptor
 * stays open for the caller.
 */
#include "platform/durable_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "tindrell/os_error.hpp"

namespace tindrell::platform {

Result<void> sync_to_storage(int fd) {
  for (;;) {
#ifdef __APPLE__
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

} // namespace tindrell::platform
