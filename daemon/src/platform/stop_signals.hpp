// SIGTERM and SIGINT taken by one thread: blocked in the thread that sets
// them up (and so in every thread it starts afterwards) and waited for.
#pragma once

#include <signal.h>

#include "tindrell/result.hpp"

namespace tindrell::platform {

class StopSignals {
public:
  // Blocks both in the calling thread; call before any other thread starts.
  static Result<StopSignals> block();
  // The first of them delivered; a wait interrupted by another signal goes on.
  int wait() const;

private:
  sigset_t set_{};
};

// SIGPIPE ignored, so that a client that goes away yields a write error.
void ignore_sigpipe();

} // namespace tindrell::platform
