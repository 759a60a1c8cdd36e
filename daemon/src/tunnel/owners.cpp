#include "tunnel/owners.hpp"

#include <utility>

namespace tindrell::tunnel {

void Owners::discard_tunnel() {
  if (!tunnel_) return;
  LiveTunnel gone = std::move(*tunnel_);
  tunnel_.reset();
  kill_switch_.tunnel_gone();
  teardown_tunnel(std::move(gone));
}

void Owners::drop_tunnel() {
  discard_tunnel();
  settle_dns();
}

void Owners::lift() {
  kill_switch_.lift(runner_, save_);
  settle_dns();
}

void Owners::drop_all() {
  if (tunnel_ && kill_switch_.guarding()) kill_switch_.lift(runner_, save_);
  discard_tunnel();
  lift();
}

void Owners::keep_across_restart() {
  discard_tunnel();
  kill_switch_.keep_across_restart();
}

void Owners::settle_dns() {
  if (tunnel_ || kill_switch_.blocking() || kill_switch_.guarding() || !dns_.holds_backup()) return;
  const DnsBackup before = dns_.backup();
  dns_.restore(runner_);
  if (dns_.backup() != before && save_) (void)save_();
}

} // namespace tindrell::tunnel
