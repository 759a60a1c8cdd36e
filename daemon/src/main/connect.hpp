// One whole connection attempt: the country choice, the device and its key,
// the relay list, the relay, and the tunnel with its post-quantum upgrade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "main/connect_seams.hpp"
#include "main/state.hpp"
#include "tindrell/result.hpp"

namespace tindrell::daemon {

// After a failed exchange, no other is tried for this long.
inline constexpr std::uint64_t PQ_RETRY_DELAY = 120;

// Every relay of the held list failed behind the block, which keeps the
// service from fetching a new one.
inline constexpr const char *HELD_RELAYS_FAILED_TEXT =
    "None of the saved servers answered, and the kill switch keeps the service from fetching the server list again. "
    "Turn the kill switch off to fetch it.";

// Runs with the state lock held by the caller, and lets go of it while it
// waits for the control plane and the post-quantum exchange (the bootstrap
// tunnel held by the state's owners meanwhile). When a newer wish took the
// state in such a wait (`DaemonState::wish` moved), it returns at once,
// touching nothing more. `country` is "auto" for the automatic choice, a country code, or none to
// keep the stored choice. On success the live tunnel is stored and the tunnel
// state is connected; on failure the tunnel state is left connecting and the
// error text is for the caller to show, rules loaded on the way still
// blocking.
Result<void> connect(DaemonState &state, const std::optional<std::string> &country, ConnectSystem &system);

} // namespace tindrell::daemon
