/*
 * Forwards a connect's bring-up and key exchange to the functions that do the work, each wrapper
 * adding the reference it was built with, and writes log lines to standard error.
 */
#include "main/connect_seams.hpp"

#include <cstdio>

namespace tindrell::daemon {

tunnel::BringUpResult EngineBringUp::bring_up(const tunnel::TunnelParams &params, std::string_view private_key,
                                              const std::optional<crypto::SecretText> &preshared_key, bool bootstrap,
                                              tunnel::Owners &owners) {
  return tunnel::bring_up_tunnel(system_, params, private_key, preshared_key, bootstrap, owners);
}

Result<PqKeys> RelayPqExchanger::exchange(const std::function<bool()> &stop) {
  // Copied for each call, so that the stored options never keep the `stop` of an earlier exchange.
  PqExchangeOptions options = options_;
  options.stop = stop;
  return pq_exchange(options, random_);
}

void log_to_stderr(const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); }

} // namespace tindrell::daemon
