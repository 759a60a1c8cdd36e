// Start-up: the threads, the state, and the event loop.
#pragma once

#include "core/environment.hpp"
#include "core/event_loop.hpp"
#include "core/platform.hpp"

namespace tindrell::app {

// Runs the app on `loop` until it quits; returns the exit status.
int app_main(EventLoop &loop, Notifier &notifier, const Environment &env);

} // namespace tindrell::app
