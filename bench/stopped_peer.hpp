// A real process on the other end of a Unix socket, stopped with SIGSTOP: the
// kernel keeps its listener and queues connections to it, and nobody answers.
// A fake in the bench's own process could only imitate that; a stopped
// process is the condition itself.
#pragma once

#include <sys/types.h>

#include <string>

#include "tindrell/result.hpp"

namespace tindrell::bench {

class StoppedPeer {
public:
  // A child that answers the engine's configuration protocol at `path` (one
  // request per connection, a get answer with zero counters ending in
  // "errno=0"), until stop().
  static Result<StoppedPeer> engine_at(const std::string &path);
  // A child listening at `path` with the smallest backlog, which it fills
  // itself, and never accepting: a connect that may wait waits as long as
  // the child stays stopped.
  static Result<StoppedPeer> full_listener_at(const std::string &path);

  StoppedPeer(StoppedPeer &&other) noexcept;
  StoppedPeer &operator=(StoppedPeer &&) = delete;
  StoppedPeer(const StoppedPeer &) = delete;
  // Continued, killed and reaped: a stopped child left behind would keep its
  // socket for good.
  ~StoppedPeer();

  // SIGSTOP, and waits until the kernel reports the child stopped.
  Result<void> stop();
  // What the destructor does, earlier: a query waiting on the peer ends.
  void end();

private:
  explicit StoppedPeer(pid_t pid) : pid_(pid) {}
  static Result<StoppedPeer> start(const std::string &path, bool serve);
  pid_t pid_ = -1;
};

} // namespace tindrell::bench
