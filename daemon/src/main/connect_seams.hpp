// What a connect reaches beyond the daemon state: the tunnel bring-up, the
// post-quantum exchange, the clock, the random source, the cancel flag and
// standard error. Each is passed in, so that tests can record what every
// step was given.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/random.hpp"
#include "crypto/secret_text.hpp"
#include "main/clock.hpp"
#include "main/pq_exchange.hpp"
#include "tindrell/result.hpp"
#include "tunnel/bring_up.hpp"
#include "tunnel/commands.hpp"

namespace tindrell::daemon {

class TunnelBringUp {
public:
  virtual ~TunnelBringUp() = default;
  // The kill switch guards the tunnel (or is lifted) on the way, and a full
  // tunnel sets its DNS servers, both through `owners`, which write the state
  // down when the kill switch takes a reference and before the first DNS
  // server changes; a DNS change without its record fails the bring-up.
  virtual tunnel::BringUpResult bring_up(const tunnel::TunnelParams &params, std::string_view private_key,
                                         const std::optional<crypto::SecretText> &preshared_key, bool bootstrap,
                                         tunnel::Owners &owners) = 0;
};

class PqExchanger {
public:
  virtual ~PqExchanger() = default;
  // Runs over the bootstrap tunnel that is up; ends early once `stop` says
  // so (a disconnect, a newer wish).
  virtual Result<PqKeys> exchange(const std::function<bool()> &stop) = 0;
};

struct ConnectSystem {
  const Clock &clock;
  TunnelBringUp &bring_up;
  PqExchanger &pq;
  crypto::RandomSource &random;
  const std::atomic<bool> &cancel; // CANCEL_REQUESTED in the service
  // One line of the service's log, without its line feed.
  std::function<void(const std::string &)> log;
  // What an old tunnel's going runs (the machine's DNS servers put back).
  ProgramRunner &runner;
};

// The service's own: `bring_up_tunnel` through the given system.
class EngineBringUp final : public TunnelBringUp {
public:
  explicit EngineBringUp(tunnel::TunnelSystem &system) : system_(system) {}
  tunnel::BringUpResult bring_up(const tunnel::TunnelParams &params, std::string_view private_key,
                                 const std::optional<crypto::SecretText> &preshared_key, bool bootstrap,
                                 tunnel::Owners &owners) override;

private:
  tunnel::TunnelSystem &system_;
};

// The service's own: `pq_exchange` with the relay's service as destination.
class RelayPqExchanger final : public PqExchanger {
public:
  explicit RelayPqExchanger(crypto::RandomSource &random, PqExchangeOptions options = {})
      : random_(random), options_(std::move(options)) {}
  Result<PqKeys> exchange(const std::function<bool()> &stop) override;

private:
  crypto::RandomSource &random_;
  PqExchangeOptions options_;
};

// The line and a line feed on standard error.
void log_to_stderr(const std::string &line);

} // namespace tindrell::daemon
