// A connect attempt with what its failure means: rules that must hold stay,
// otherwise the block is lifted, and an automatic attempt waits longer after
// each failure.
#pragma once

#include <chrono>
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

// An engine that dies within this time of its tunnel coming up, after one
// that did the same, makes that connect a failure: reconnecting it at once
// would restart it for ever. Several minutes, so that an engine that keeps
// dying a little after any shorter mark is not taken for a healthy one each
// time (and rebuilt, the control plane asked, every minute).
inline constexpr std::chrono::seconds ENGINE_PROVEN_TIME{300};

// With the lock held, for a live tunnel whose engine died; `lasted`: it ran
// longer than ENGINE_PROVEN_TIME. A first death is rebuilt at once. After
// more in a row the tunnel goes (its rules stay while the kill switch wants
// them) and the next automatic attempt waits like one after a failed
// connect, longer with each.
void engine_died(const Services &services, DaemonState &state, bool lasted);

// What a tunnel whose engine died on its own reports until the supervisor's
// next pass has replaced it.
inline constexpr const char *ENGINE_STOPPED_TEXT = "The tunnel stopped unexpectedly. Reconnecting.";

} // namespace tindrell::daemon
