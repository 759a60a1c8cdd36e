#include "main/startup.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

#include "main/lifecycle.hpp"
#include "main/refresh.hpp"
#include "tunnel/address.hpp"
#include "tunnel/dns.hpp"
#include "tunnel/kill_switch.hpp"

namespace tindrell::daemon {

std::vector<std::string> startup_block_addresses(const Store &store) {
  std::vector<std::string> addresses;
  if (!store.relays) return addresses;
  for (const auto &relay : store.relays->relays)
    if (auto address = tunnel::ipv4_literal(relay.host)) addresses.push_back(*address);
  return addresses;
}

std::vector<std::uint16_t> startup_block_ports(const Store &store) {
  std::vector<std::uint16_t> ports;
  if (store.relays)
    for (const auto &relay : store.relays->relays)
      ports.push_back(relay.port);
  ports.push_back(443);
  ports.push_back(53);
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

void startup_block(const Services &services, DaemonState &state) {
  auto addresses = startup_block_addresses(state.store);
  auto ports = startup_block_ports(state.store);
  auto old_token = std::exchange(state.store.pf_token, std::nullopt);
  auto loaded = tunnel::write_startup_block(services.runner, addresses, ports, state.store.local_network);
  for (int attempt = 1; !loaded && attempt < STARTUP_BLOCK_ATTEMPTS; ++attempt) {
    services.clock.sleep(STARTUP_BLOCK_PAUSE);
    loaded = tunnel::write_startup_block(services.runner, addresses, ports, state.store.local_network);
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
  if (!loaded.store.dns_backup.empty()) tunnel::set_dns_servers(services.runner, loaded.store.dns_backup);
  const bool keep = keep_rules(loaded.store);
  if (!keep) tunnel::flush_anchor(services.runner, loaded.store.pf_token);

  DaemonState state = initial_state(std::move(loaded));
  state.api = std::move(api);
  state.store.dns_backup.clear();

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
