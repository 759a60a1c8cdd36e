// The app's own macOS bridges that the updater calls (AppleScript through
// osascript, its escaping, and where the running bundle lies). Passed in so
// that the updater builds and tests without the rest of the app; the app's
// main fills these with its real functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tindrell::app {

struct AppBridge {
  // The script's trimmed output, or none when osascript failed or could not start.
  std::function<std::optional<std::string>(const std::string &script)> run_osascript;
  std::function<std::string(std::string_view text)> applescript_escape;
  std::function<std::optional<std::string>()> app_bundle_path;
};

} // namespace tindrell::app
