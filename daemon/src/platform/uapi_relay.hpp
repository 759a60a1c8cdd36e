// Serves the public configuration socket of one engine and relays each
// request to the engine's private socket, one request per connection: a set
// request unchanged, a get request in the standard framing with its answer's
// handshake time made relative. Runs its own thread until destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/get_answer.hpp"
#include "platform/unique_fd.hpp"
#include "tindrell/result.hpp"
#include "tindrell/thread.hpp"

namespace tindrell::platform {

class UapiRelay {
public:
  using WallClock = std::function<WallTime()>;

  // drain_fd (optional, owned): an output of the engine that is read all
  // along so that the engine never blocks on it; only its tail is kept.
  static Result<std::unique_ptr<UapiRelay>> start(std::string public_path, std::string private_path,
                                                  WallClock wall_clock, UniqueFd drain_fd = {});

  // Removes the public socket file at once, then stops the thread.
  ~UapiRelay();
  // The drained output has reached its end (the engine closed it by exiting).
  bool drain_ended() const { return drain_ended_.load(); }
  // The last bytes of the drained output.
  std::string output_tail() const;
  UapiRelay(const UapiRelay &) = delete;
  UapiRelay &operator=(const UapiRelay &) = delete;

private:
  UapiRelay() = default;
  void run();
  void serve(int client);
  void keep_tail(const char *data, std::size_t size);
  // Enough for the engine's last error lines, bounded whatever it writes.
  static constexpr std::size_t TAIL_KEEP = 16 * 1024;

  std::string public_path_;
  std::string private_path_;
  WallClock wall_clock_;
  UniqueFd listen_fd_;
  UniqueFd drain_fd_;
  std::atomic<bool> drain_ended_{false};
  mutable std::mutex tail_mutex_;
  std::string tail_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  Thread thread_;
};

WallTime system_wall_time();

} // namespace tindrell::platform
