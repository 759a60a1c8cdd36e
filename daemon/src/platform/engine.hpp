// The userspace WireGuard engine as the service sees it: something created on
// an interface name that serves the configuration protocol on a Unix socket in
// the factory's socket folder, and that stops when its handle is dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tindrell/result.hpp"

namespace tindrell::platform {

inline constexpr const char *DEFAULT_ENGINE_SOCKET_DIR = "/var/run/wireguard/";

class Engine {
public:
  virtual ~Engine() = default;
  // The interface name; the configuration socket is "{socket folder}{name}.sock".
  virtual const std::string &name() const = 0;
  // False once the engine has stopped by itself, its interface and routes
  // gone with it. An engine inside the service's own process never does; one
  // that runs as a child process dies when the child does.
  virtual bool running() const { return true; }
  // The engine's own words for its last error ("ERROR:" line of its log,
  // without the log prefix); none when it gave none.
  virtual std::optional<std::string> last_error() const { return std::nullopt; }
};

class EngineFactory {
public:
  virtual ~EngineFactory() = default;
  // Fails with a text when the interface cannot be made (the unit is taken,
  // no rights, no engine program).
  virtual Result<std::unique_ptr<Engine>> create(const std::string &name, unsigned threads) = 0;
  // Folder of the configuration sockets, ending with "/".
  virtual const std::string &socket_dir() const = 0;
  // The service's stop, before the process ends: every engine this factory
  // started, dropped or not, is ended and waited for, within a few seconds
  // at most. An engine process left behind, stopped or hung, would keep its
  // interface until the machine restarts. Nothing to do for an engine that
  // runs inside the service's own process.
  virtual void end_all() {}
};

} // namespace tindrell::platform
