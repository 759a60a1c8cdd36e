// Descriptors born close-on-exec, and writes to a peer that has gone that fail
// rather than raise SIGPIPE. Linux gives both as flags of the call itself;
// macOS needs a second step, so each platform has its own file behind these.
#pragma once

#include <cstddef>
#include <mutex>
#include <sys/types.h>

#include "tindrell/unique_fd.hpp"

namespace tindrell {

// socket(domain, type, 0), close-on-exec, and on which a write to a closed
// peer is EPIPE rather than SIGPIPE (with send_no_signal). Empty with errno
// set when it fails.
UniqueFd open_socket(int domain, int type);

// One accept on `listener` with the same two properties as open_socket.
// Empty with errno set when it fails (EINTR included: the caller retries).
UniqueFd accept_socket(int listener);

// A pipe whose two ends are close-on-exec. Returns 0, or -1 with errno set.
int make_cloexec_pipe(UniqueFd &read_end, UniqueFd &write_end);

// send(2) with `flags` that reports a gone peer as EPIPE instead of raising
// SIGPIPE, on a socket from open_socket or accept_socket.
ssize_t send_no_signal(int fd, const void *data, std::size_t size, int flags = 0);

// Held while starting a program where a new descriptor is not close-on-exec
// from birth, so no child is started in that moment; does nothing elsewhere.
std::unique_lock<std::mutex> hold_descriptor_creation();

} // namespace tindrell
