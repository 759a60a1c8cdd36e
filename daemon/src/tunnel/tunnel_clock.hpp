// The clock of the bring-up: monotonic time for the handshake wait, the wall
// clock for the connection's start, and the sleep between two polls. Tests
// pass one whose sleep only moves time on.
#pragma once

#include <chrono>
#include <cstdint>

namespace tindrell::tunnel {

class TunnelClock {
public:
  virtual ~TunnelClock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  // Whole Unix seconds; 0 before 1970.
  virtual std::uint64_t unix_now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

class SystemTunnelClock final : public TunnelClock {
public:
  std::chrono::steady_clock::time_point monotonic_now() override;
  std::uint64_t unix_now() override;
  void sleep(std::chrono::milliseconds duration) override;
};

} // namespace tindrell::tunnel
