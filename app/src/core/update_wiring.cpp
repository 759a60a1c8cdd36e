/*
 * Builds the callbacks the updater works through, tying them to the program runner, the event
 * proxy and process exit. The bridge from app_bridge becomes part of the install hooks. Closures
 * own their proxy but only refer to the runner, which must therefore outlive them.
 */
#include "core/update_wiring.hpp"

#include <cstdlib>

#include "core/bundle.hpp"
#include "core/osascript.hpp"
#include "update/temp_folder.hpp"

namespace tindrell::app {

AppBridge app_bridge(ProgramRunner &runner) {
  AppBridge bridge;
  bridge.run_osascript = [&runner](const std::string &script) { return run_osascript(runner, script); };
  bridge.applescript_escape = [](std::string_view text) { return applescript_escape(text); };
  bridge.app_bundle_path = [] { return app_bundle_path(); };
  return bridge;
}

PostUpdate post_update_found(EventProxy proxy) {
  return [proxy = std::move(proxy)](const UpdateInfo &info) { return proxy.post(AppEvent::UpdateFound{info}); };
}

InstallHooks install_hooks(EventProxy proxy, ProgramRunner &runner, const Environment &env) {
  InstallHooks hooks;
  hooks.temp_root = user_temp_folder(env);
  hooks.app = app_bridge(runner);
  hooks.post_notice = [proxy = std::move(proxy)](std::string text) { proxy.post(AppEvent::Notice{std::move(text)}); };
  // std::exit runs static destructors but does not unwind the calling thread's stack.
  hooks.exit_process = [](int status) { std::exit(status); };
  return hooks;
}

} // namespace tindrell::app
