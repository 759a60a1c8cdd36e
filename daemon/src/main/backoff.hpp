// A connect attempt with what its failure means: rules that must hold stay,
// otherwise the block is lifted, and an automatic attempt waits longer after
// each failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "main/services.hpp"
#include "main/state.hpp"
#include "tindrell/result.hpp"

namespace tindrell::daemon {

inline constexpr std::uint64_t BACKOFF_BASE_SECONDS = 30;
inline constexpr std::uint32_t BACKOFF_MAX_DOUBLINGS = 5;
inline constexpr std::uint64_t BACKOFF_LIMIT_SECONDS = 600;

// Seconds to wait after the failure count has reached `failures`:
// 60, 120, 240, 480, then 600.
std::uint64_t backoff_seconds(std::uint32_t failures);

// With the lock held. `automatic`: the supervisor's own attempt, which is
// counted and scheduled; a user's failed attempt drops the connection wish.
Result<void> connect_with_backoff(const Services &services, DaemonState &state,
                                  const std::optional<std::string> &country, bool automatic);

// The supervisor's reconnect: a failure becomes the tunnel's error state.
void reconnect(const Services &services, DaemonState &state);

// What a tunnel whose engine died on its own reports until the supervisor's
// next pass has replaced it.
inline constexpr const char *ENGINE_STOPPED_TEXT = "The tunnel stopped unexpectedly. Reconnecting.";

} // namespace tindrell::daemon
