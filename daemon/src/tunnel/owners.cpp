/*
 * Carries out each change of tunnel, rules and DNS in a fixed order over state it holds by
 * reference. Tunnels go through take_down, which first turns a tunnel's rules into a block, and
 * settle_dns then decides from what is left whether the DNS servers go back.
 */
#include "tunnel/owners.hpp"

#include <utility>

namespace tindrell::tunnel {

void Owners::discard_tunnel() {
  if (!tunnel_) return;
  LiveTunnel gone = std::move(*tunnel_);
  // The slot is emptied before the teardown, so settle_dns afterwards sees no tunnel.
  tunnel_.reset();
  take_down(std::move(gone));
}

void Owners::drop_tunnel() {
  discard_tunnel();
  settle_dns();
}

void Owners::lift() {
  kill_switch_.lift(runner_, save_);
  settle_dns();
}

bool Owners::lift_unwanted_block(bool kill_switch_on) {
  if (kill_switch_on || tunnel_ || !kill_switch_.blocking()) return false;
  lift();
  return true;
}

void Owners::drop_all() {
  // Sets the rules to none first, so the teardown has no tunnel rules to turn into a block. The
  // lift at the end also covers a block held without a tunnel.
  if (tunnel_ && kill_switch_.guarding()) kill_switch_.lift(runner_, save_);
  discard_tunnel();
  lift();
}

void Owners::keep_across_restart() {
  // No settle_dns here: once the kill switch lets go, it would see no rules and restore the
  // servers.
  discard_tunnel();
  kill_switch_.keep_across_restart();
}

void Owners::settle_dns() {
  if (tunnel_ || kill_switch_.blocking() || kill_switch_.guarding() || !dns_.holds_backup()) return;
  const DnsBackup before = dns_.backup();
  dns_.restore(runner_);
  // A restore that changed nothing in the backup needs no save.
  if (dns_.backup() != before && save_) (void)save_();
}

Result<void> Owners::load_rules(ProgramRunner &runner, const std::string &interface,
                                const std::vector<RelayPass> &relays, bool local_network, bool wanted) {
  if (wanted) return kill_switch_.guard(runner, interface, relays, local_network, save_);
  // Calls the kill switch directly, since Owners::lift would also settle the DNS.
  kill_switch_.lift(runner, save_);
  return {};
}

Result<bool> Owners::point_dns(ProgramRunner &runner, std::string_view server4, std::string_view server6,
                               const DnsOverride::ServerSets &tunnel_sets) {
  return dns_.apply(runner, server4, server6, tunnel_sets, save_);
}

void Owners::drop_unfinished(LiveTunnel tunnel) { take_down(std::move(tunnel)); }

void Owners::take_down(LiveTunnel tunnel) {
  kill_switch_.tunnel_gone();
  teardown_tunnel(std::move(tunnel));
}

bool Owners::away(const std::function<void()> &wait) {
  if (!away_) {
    wait();
    return true;
  }
  return away_(wait);
}

bool Owners::away_holding(LiveTunnel &tunnel, const std::function<void()> &wait) {
  // Only a bring-up that replaced no running tunnel can lend its own.
  if (!away_ || tunnel_) {
    wait();
    return true;
  }
  tunnel_.emplace(std::move(tunnel));
  // Nothing but a newer wish takes the held tunnel; an empty slot says the
  // same.
  if (!away_(wait) || !tunnel_) return false;
  tunnel = std::move(*tunnel_);
  tunnel_.reset();
  return true;
}

} // namespace tindrell::tunnel
