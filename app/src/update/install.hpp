// The update install, on the main job worker: download, check against the
// signed size and digest, unpack privately, check the version inside, then
// one administrator script swaps the bundle and upgrades the service.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "tindrell/result.hpp"
#include "update/app_bridge.hpp"
#include "update/context.hpp"
#include "update/update_info.hpp"

namespace tindrell::app {

struct InstallHooks {
  std::filesystem::path temp_root; // the user's temporary folder (user_temp_folder)
  AppBridge app;
  // Posts AppEvent::Notice with the text.
  std::function<void(std::string)> post_notice;
  // Ends the process; the app's is std::exit.
  std::function<void(int)> exit_process;
};

// On failure posts "Update failed: {}" and returns the reason. On success
// starts the new app and calls exit_process(0).
Result<void> install_update(const UpdateInfo &update, const UpdateContext &context, const InstallHooks &hooks);

} // namespace tindrell::app
