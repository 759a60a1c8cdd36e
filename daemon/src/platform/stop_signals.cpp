/*
 * Blocks SIGTERM and SIGINT in the thread's mask, then collects them with sigwait, which needs
 * them blocked beforehand.
 */
#include "platform/stop_signals.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tindrell::platform {

Result<StopSignals> StopSignals::block() {
  StopSignals signals;
  sigemptyset(&signals.set_);
  sigaddset(&signals.set_, SIGTERM);
  sigaddset(&signals.set_, SIGINT);
  // The pthread calls return their error number and do not set errno.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &signals.set_, nullptr); err != 0) return fail(std::strerror(err));
  return signals;
}

int StopSignals::wait() const {
  for (;;) {
    int signal = 0;
    if (::sigwait(&set_, &signal) == 0) return signal;
  }
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

} // namespace tindrell::platform
