#include "main/status_view.hpp"

#include <algorithm>

#include "main/backoff.hpp"
#include "tindrell/product.hpp"

namespace tindrell::daemon {

std::optional<std::string> selected_country(const DaemonState &state) {
  const auto &country = state.store.country;
  if (!country) return std::nullopt;
  if (state.countries.empty()) return country;
  bool listed = std::any_of(state.countries.begin(), state.countries.end(),
                            [&](const Country &entry) { return entry.code == *country; });
  return listed ? country : std::nullopt;
}

Status status_record(const DaemonState &state) {
  Status status;
  status.tunnel = state.tunnel;
  // A tunnel that a connect waiting without the lock has lent to the owners
  // is not up yet: the status shows none, and rules loaded for it block as
  // they did before it was begun.
  const bool building = connect_waiting(state);
  const tunnel::LiveTunnel *live = state.live_tunnel && !building ? &*state.live_tunnel : nullptr;
  // Between the engine's death and the supervisor's next pass.
  if (live && tunnel::engine_stopped(*live)) status.tunnel = Tunnel::Error{ENGINE_STOPPED_TEXT};
  status.account = state.cached_account;
  status.countries = state.countries;
  status.selected_country = selected_country(state);
  status.kill_switch = state.store.kill_switch;
  status.local_network = state.store.local_network;
  status.block_ads = state.store.block_ads;
  status.blocking = state.kill_switch.blocking() || (building && state.kill_switch.guarding());
  if (live) {
    Stats stats;
    stats.connected_since = live->connected_since;
    const auto &reading = state.engine_reading;
    if (live->engine && reading && reading->tunnel == tunnel_identity(*live)) {
      stats.rx_bytes = reading->stats.rx_bytes;
      stats.tx_bytes = reading->stats.tx_bytes;
    }
    status.stats = stats;
    status.quantum = live->quantum;
  }
  status.version = std::string(PRODUCT_VERSION);
  return status;
}

} // namespace tindrell::daemon
