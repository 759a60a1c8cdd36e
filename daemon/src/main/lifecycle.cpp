#include "main/lifecycle.hpp"

#include <utility>

#include "main/state_file.hpp"
#include "tunnel/dns.hpp"
#include "tunnel/kill_switch.hpp"

namespace tindrell::daemon {

bool keep_rules(const Store &store) { return store.kill_switch && store.should_connect && store.protected_; }

void teardown(DaemonState &state, tunnel::CommandRunner &runner) {
  bool had_tunnel = state.live_tunnel.has_value();
  if (had_tunnel) {
    tunnel::LiveTunnel live = std::move(*state.live_tunnel);
    state.live_tunnel.reset();
    tunnel::teardown_tunnel(std::move(live));
  }
  tunnel::flush_anchor(runner, std::exchange(state.block_token, std::nullopt));
  if (!had_tunnel && !state.store.dns_backup.empty()) tunnel::set_dns_servers(runner, state.store.dns_backup);
  state.store.dns_backup.clear();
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
    state.store.dns_backup.clear();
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
