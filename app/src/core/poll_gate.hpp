// Keeps at most one status poll waiting or running: while the main worker is
// held by a password prompt or a download, the poller skips its turns instead
// of piling up requests that would all replay afterwards.
#pragma once

#include <atomic>

namespace tindrell::app {

class PollGate {
public:
  // True when no poll is outstanding; the caller then owns the one slot.
  bool try_claim() { return !outstanding_.exchange(true); }
  // The worker has answered the poll.
  void release() { outstanding_.store(false); }

private:
  std::atomic<bool> outstanding_{false};
};

} // namespace tindrell::app
