// The service's entry: start-up in its order, the threads, the control
// socket and the accept loop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "main/services.hpp"
#include "platform/control_socket.hpp"
#include "platform/stop_signals.hpp"
#include "tindrell/environment.hpp"
#include "tindrell/result.hpp"

namespace tindrell::daemon {

inline constexpr const char *DEFAULT_BASE_URL = "https://api.tindrell.net";
using platform::ACCEPT_RETRY_PAUSE;

// $TINDRELL_API when set and valid UTF-8, else the compiled-in address.
std::string control_plane_url(const Environment &env);

// One connection handed to a detached thread of its own; after a failed
// accept, a pause.
void accept_one(const std::shared_ptr<Daemon> &daemon, int listener);
// Accepts for ever.
[[noreturn]] void accept_loop(std::shared_ptr<Daemon> daemon, int listener);

// Start-up steps in order, then the accept loop. Never returns: the process
// ends through the signal thread (status 0) or a start-up failure (status 1).
// `signals` must have been blocked before the process started any thread
// (the engine factory has one), so that every thread inherits the mask and
// only the signal thread ever takes them.
[[noreturn]] void daemon_main(Services services, const Environment &env, Result<platform::StopSignals> signals);

} // namespace tindrell::daemon
