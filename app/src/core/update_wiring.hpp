// The updater joined to the rest of the app: its osascript, escaping and
// bundle lookup, and the event-loop proxy. The app's threads call these.
#pragma once

#include "core/environment.hpp"
#include "core/event_proxy.hpp"
#include "tindrell/program_runner.hpp"
#include "update/app_bridge.hpp"
#include "update/check.hpp"
#include "update/install.hpp"

namespace tindrell::app {

AppBridge app_bridge(ProgramRunner &runner);

// Posts AppEvent::UpdateFound; false once the event loop has ended.
PostUpdate post_update_found(EventProxy proxy);

// Notices through the proxy, the user's temporary folder, and std::exit.
InstallHooks install_hooks(EventProxy proxy, ProgramRunner &runner, const Environment &env);

} // namespace tindrell::app
