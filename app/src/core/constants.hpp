// The app's fixed names, paths and periods. Its version is the updater's
// (update/constants.hpp), which compares it with the others.
#pragma once

#include <chrono>
#include <string_view>

namespace tindrell::app {

inline constexpr std::string_view LOGIN_ITEM_LABEL = "net.tindrell.app";
// The label an older build of the app used for its login item; removed at launch.
inline constexpr std::string_view LEGACY_LOGIN_ITEM_LABEL = "net.kestorine.app";
inline constexpr std::string_view SERVICE_LABEL = "net.tindrell.daemon";
inline constexpr std::string_view SERVICE_PLIST_PATH = "/Library/LaunchDaemons/net.tindrell.daemon.plist";
inline constexpr std::string_view RESOURCES_FOLDER = "Contents/Resources";
inline constexpr std::string_view TRANSLOCATION_MARKER = "/AppTranslocation/";
inline constexpr std::string_view FALLBACK_BUNDLE = "/Applications/tindrell.app";

inline constexpr std::chrono::seconds STATUS_POLL_PERIOD{3};

} // namespace tindrell::app
