#include "main/startup.hpp"

#include <iostream>
#include <utility>

#include "main/lifecycle.hpp"
#include "main/refresh.hpp"
#include "main/relay_choice.hpp"
#include "tunnel/address.hpp"
#include "tunnel/dns.hpp"
#include "tunnel/kill_switch.hpp"

namespace tindrell::daemon {

std::vector<tunnel::RelayPass> startup_block_relays(const Store &store) {
  std::vector<tunnel::RelayPass> relays;
  if (!store.relays) return relays;
  // A relay listed as offline is never connected to: letting it through
  // would open a path to any host a list names so.
  for (const auto &relay : store.relays->relays)
    if (auto address = tunnel::ipv4_literal(relay.host); address && relay.online)
      relays.push_back({*address, port_list(relay.port)});
  return relays;
}

void startup_block(const Services &services, DaemonState &state) {
  auto relays = startup_block_relays(state.store);
  auto old_token = std::exchange(state.store.pf_token, std::nullopt);
  auto loaded = tunnel::write_startup_block(services.runner, relays, state.store.local_network);
  for (int attempt = 1; !loaded && attempt < STARTUP_BLOCK_ATTEMPTS; ++attempt) {
    services.clock.sleep(STARTUP_BLOCK_PAUSE);
    loaded = tunnel::write_startup_block(services.runner, relays, state.store.local_network);
  }
  if (loaded) {
    // The new rules are in place before the old reference goes, so traffic
    // is never let through in between.
    state.block_token = tunnel::take_over_pf_token(services.runner, std::move(*loaded), std::move(old_token));
    set_tunnel_error(state, BLOCK_HOLDS_TEXT);
  } else {
    std::cerr << "kill switch: " << loaded.error() << std::endl;
    state.store.pf_token = std::move(old_token);
    set_tunnel_error(state, "Traffic could not be blocked (" + loaded.error() + "). Reconnecting.");
  }
  save_store(state);
}

DaemonState recover(const Services &services, LoadedStore loaded, api::ApiClient api) {
  const bool keep = keep_rules(loaded.store);
  DaemonState state = initial_state(std::move(loaded));
  state.api = std::move(api);
  // Behind rules that stay, the servers the last tunnel set stay too: the
  // machine's own would be asked outside the tunnel. The backup is kept
  // until a restore has worked.
  if (!keep) restore_dns(state, services.runner);
  if (!keep) tunnel::flush_anchor(services.runner, state.store.pf_token);

  if (!keep) {
    state.store.protected_ = false;
    state.store.pf_token.reset();
    save_store(state);
  } else {
    startup_block(services, state);
  }

  if (state.store.account_number) {
    if (auto refreshed = refresh_account(state, services.clock); !refreshed)
      std::cerr << "refresh: " << refreshed.error() << std::endl;
  }
  return state;
}

} // namespace tindrell::daemon
