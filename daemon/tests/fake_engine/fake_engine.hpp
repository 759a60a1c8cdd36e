// A stand-in for the WireGuard engine in unit tests: serves the configuration
// socket in a folder of the test's with scripted answers and records every
// request. No root, no TUN device.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/engine.hpp"

namespace tindrell::fakes {

struct FakeEngineScript {
  std::set<std::string> taken; // names whose creation fails
  std::string taken_text = "Failed to create TUN device: device or resource busy";
  // Get answers report a handshake once this many gets have been answered
  // without one (0: from the first); none: never.
  std::optional<int> handshake_after_polls = 0;
  // When set, a handshake is only reported while the endpoint has this port.
  std::optional<std::uint16_t> handshake_port;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  // Sent verbatim in place of the next answers, one per connection; the
  // connection closes after each.
  std::deque<std::string> raw_answers;
  // Runs on the engine's thread before each get is answered.
  std::function<void()> on_get;
  // Put in front of every get answer, as the real engine starts its answer
  // with its own private key.
  std::string get_prefix;
  // Runs on each engine's own thread before it serves its first request.
  std::function<void()> on_start;
};

struct FakeEngineRequest {
  std::string name;
  std::string text; // as received
  std::int64_t at_ms = 0;
  bool operator==(const FakeEngineRequest &) const = default;
};

struct FakeEngineRecord {
  std::vector<std::string> tried;   // every create call, in order
  std::vector<std::string> dropped; // engines stopped, in order
  std::vector<FakeEngineRequest> requests;
  int polls_without_handshake = 0;
  std::string endpoint; // the last "endpoint=" value set
};

class FakeEngineFactory final : public platform::EngineFactory {
public:
  // now_ms stamps each request (tests pass their fake clock).
  FakeEngineFactory(std::string socket_dir, std::function<std::int64_t()> now_ms = {});
  ~FakeEngineFactory() override;

  Result<std::unique_ptr<platform::Engine>> create(const std::string &name, unsigned threads) override;
  const std::string &socket_dir() const override { return socket_dir_; }

  void script(const std::function<void(FakeEngineScript &)> &change);
  FakeEngineRecord record();
  // The request texts alone, in order.
  std::vector<std::string> request_texts();

  struct Shared;

private:
  std::string socket_dir_;
  std::shared_ptr<Shared> shared_;
};

} // namespace tindrell::fakes
