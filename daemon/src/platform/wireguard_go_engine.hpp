// The engine on Linux: wireguard-go as a child process in a private mount
// namespace, so that its own configuration socket lands in a folder of ours,
// while our relay serves the public socket the service talks to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/engine.hpp"
#include "platform/engine_folders.hpp"
#include "platform/uapi_relay.hpp"

namespace tindrell::platform {

struct WireguardGoOptions {
  std::string socket_dir = DEFAULT_ENGINE_SOCKET_DIR; // the public sockets, ending with "/"
  std::string private_base = "/var/run";              // where each engine's private folder is made
  std::string program = "wireguard-go";
  std::string engine_socket_dir = "/var/run/wireguard"; // where wireguard-go puts its socket
  std::chrono::milliseconds start_timeout = std::chrono::seconds(10);
};

// The factory's record of the children it started and has not reaped.
class EngineChildren;

class WireguardGoEngine final : public Engine {
public:
  WireguardGoEngine(std::string name, pid_t pid, EngineFolder folder, std::unique_ptr<UapiRelay> relay,
                    std::shared_ptr<EngineChildren> children);
  // Removes the public socket and the private folder at once and tells the
  // child to stop (SIGTERM); a detached thread reaps it, so the drop never
  // waits for the child.
  ~WireguardGoEngine() override;

  const std::string &name() const override { return name_; }
  // The child's output reaches its end only when the child has gone: noticed
  // by the relay, which reads that output all along.
  bool running() const override { return !relay_->drain_ended(); }
  std::optional<std::string> last_error() const override;
  pid_t pid() const { return pid_; }

private:
  std::string name_;
  pid_t pid_;
  EngineFolder folder_;
  std::unique_ptr<UapiRelay> relay_;
  std::shared_ptr<EngineChildren> children_;
};

// Children are forked from a thread of the factory, so the factory must
// outlive its engines (they get SIGTERM when it goes). Its `end_all` ends
// every child it started, dropped or not: SIGTERM (and SIGCONT for a stopped
// one), SIGKILL after a grace of 2 s, each reaped; it returns within 3 s. Made once at start-up:
// it first removes the private folders that engines no longer running left
// in `private_base`.
std::unique_ptr<EngineFactory> make_wireguard_go_factory(WireguardGoOptions options = {});

// The child's own words for why it stopped: its last "ERROR:" line without
// the log prefix, else its exit status.
std::string child_failure_text(std::string_view output, int wait_status);

// The last "ERROR:" line of the child's output without the log prefix; none
// without one.
std::optional<std::string> last_error_line(std::string_view output);

} // namespace tindrell::platform
