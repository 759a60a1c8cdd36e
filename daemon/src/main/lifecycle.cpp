#include "main/lifecycle.hpp"

#include <iostream>
#include <utility>

#include "main/state_file.hpp"
#include "tunnel/dns.hpp"
#include "tunnel/kill_switch.hpp"

namespace tindrell::daemon {

bool keep_rules(const Store &store) { return store.kill_switch && store.should_connect && store.protected_; }

void restore_dns(DaemonState &state, tunnel::CommandRunner &runner) {
  if (state.store.dns_backup.empty()) return;
  tunnel::DnsRestore restore = tunnel::set_dns_servers(runner, state.store.dns_backup);
  if (!restore.left.empty()) std::cerr << "dns: " << restore.error << std::endl;
  state.store.dns_backup = std::move(restore.left);
}

void teardown(DaemonState &state, tunnel::CommandRunner &runner) {
  if (state.live_tunnel) {
    tunnel::LiveTunnel live = std::move(*state.live_tunnel);
    state.live_tunnel.reset();
    tunnel::teardown_tunnel(std::move(live));
  }
  tunnel::flush_anchor(runner, std::exchange(state.block_token, std::nullopt));
  restore_dns(state, runner);
  save_store(state);
}

void disconnect(DaemonState &state, tunnel::CommandRunner &runner) {
  state.store.should_connect = false;
  state.store.protected_ = false;
  teardown(state, runner);
  state.tunnel.value.emplace<Tunnel::Disconnected>();
  state.failures = 0;
  state.next_attempt_at.reset();
  CANCEL_REQUESTED.exchange(false);
}

void lift_block(DaemonState &state, tunnel::CommandRunner &runner) {
  tunnel::flush_anchor(runner, std::exchange(state.block_token, std::nullopt));
  if (!state.live_tunnel) restore_dns(state, runner);
  state.store.protected_ = false;
  save_store(state);
}

std::optional<SharedState::Guard> shutdown(SharedState &shared, tunnel::CommandRunner &runner) {
  auto guard = shared.lock();
  if (!guard) return std::nullopt;
  DaemonState &state = **guard;
  if (keep_rules(state.store)) {
    if (state.live_tunnel) {
      tunnel::LiveTunnel live = std::move(*state.live_tunnel);
      state.live_tunnel.reset();
      if (live.pf_token) state.block_token = std::exchange(live.pf_token, std::nullopt);
      live.flush_on_teardown = false;
      tunnel::teardown_tunnel(std::move(live));
    }
    // With no newer token held (the start-up block failed), the stored one
    // still belongs to the loaded rules: replacing it with nothing would
    // leave that enable reference unreleasable.
    if (state.block_token) state.store.pf_token = std::exchange(state.block_token, std::nullopt);
    // The tunnel's DNS servers stay with the rules, and the backup with them
    // for whichever start or command lifts the block.
    save_store(state);
  } else {
    teardown(state, runner);
  }
  return std::move(*guard);
}

void set_tunnel_error(DaemonState &state, std::string message) {
  state.tunnel.value.emplace<Tunnel::Error>(Tunnel::Error{std::move(message)});
}

} // namespace tindrell::daemon
