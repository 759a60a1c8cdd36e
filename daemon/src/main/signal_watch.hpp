// The signal thread: the one place SIGTERM and SIGINT are taken, and the
// service's clean stop.
#pragma once

#include <functional>
#include <string>

#include "main/services.hpp"
#include "platform/stop_signals.hpp"

namespace tindrell::daemon {

// Waits for the first stop signal, shuts down, ends the engines, removes the
// socket file and ends the process through `exit_process` (status 0) with the state lock
// still held, so that no request starts on a state that has been shut down.
void signal_watch(Daemon &daemon, const platform::StopSignals &signals, const std::string &socket_file,
                  const std::function<void(int status)> &exit_process);

// Ends the process at once: the other threads are not stopped first.
[[noreturn]] void exit_now(int status);

} // namespace tindrell::daemon
