#include "main/startup.hpp"

#include <iostream>
#include <utility>

#include "main/lifecycle.hpp"
#include "main/refresh.hpp"
#include "main/relay_choice.hpp"
#include "tunnel/address.hpp"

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

bool startup_block(const Services &services, DaemonState &state) {
  auto relays = startup_block_relays(state.store);
  auto block = [&] {
    return state.kill_switch.block(services.runner, relays, state.store.local_network, store_saver(state));
  };
  auto loaded = block();
  for (int attempt = 1; !loaded && attempt < STARTUP_BLOCK_ATTEMPTS; ++attempt) {
    services.clock.sleep(STARTUP_BLOCK_PAUSE);
    loaded = block();
  }
  if (!loaded) {
    // The references on record stay: the old rules may still be loaded.
    std::cerr << "kill switch: " << loaded.error() << std::endl;
    set_tunnel_error(state, "Traffic could not be blocked (" + loaded.error() + "). Reconnecting.");
    save_store(state);
    return false;
  }
  set_tunnel_error(state, BLOCK_HOLDS_TEXT);
  save_store(state);
  return true;
}

bool startup_refresh(DaemonState &state, const Clock &clock) {
  if (!state.store.account_number) return true;
  auto call = refresh_call_unless_blocked(state, clock);
  if (!call) return true;
  // Without the lock: a disconnect or a logout right after the start does
  // not wait for a slow control plane; a logout or login meanwhile wins.
  if (!without_lock(state, [&] { run_refresh_call(*call); })) return false;
  auto applied = apply_refresh_call(state, std::move(*call), clock);
  if (applied && !*applied) std::cerr << "refresh: " << applied->error() << std::endl;
  return true;
}

DaemonState recover(const Services &services, LoadedStore loaded, api::ApiClient api) {
  const bool keep = keep_rules(loaded.store);
  // pf names a reference only to whoever took it: one taken as the last run
  // died keeps the packet filter enabled until the Mac restarts.
  if (loaded.store.pf_enabling)
    std::cerr << "kill switch: the last run stopped while enabling the packet filter; a reference it took, if any, "
                 "cannot be released"
              << std::endl;
  DaemonState state = initial_state(std::move(loaded));
  state.api = std::move(api);
  // A status may be asked before the first refresh has run.
  summary_from_store(state, services.clock);
  // Behind rules that stay, the servers the last tunnel set stay too: the
  // machine's own would be asked outside the tunnel. The backup is kept
  // until a restore has worked.
  if (!keep) {
    tunnel::Owners machine = owners(state, services.runner);
    machine.settle_dns();
    machine.lift();
    state.kill_switch.release_stored(services.runner, store_saver(state));
    state.store.protected_ = false;
    save_store(state);
  } else {
    startup_block(services, state);
  }
  return state;
}

} // namespace tindrell::daemon
