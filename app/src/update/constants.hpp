// The updater's fixed values, the app's own version among them: an update
// and the running service are compared with it. The website and the public
// key come from the build settings, because only whoever publishes releases
// knows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tindrell/product.hpp"

namespace tindrell::app {

inline constexpr std::string_view APP_VERSION = PRODUCT_VERSION;

inline constexpr std::string_view PRODUCT_WEBSITE = TINDRELL_PRODUCT_WEBSITE;
inline constexpr std::string_view UPDATE_MANIFEST = "latest.json";
inline constexpr std::string_view UPDATE_ARCHIVE = "tindrell-macos.zip";
inline constexpr std::string_view UPDATE_ARTIFACT = "macos-app";
inline constexpr std::string_view UPDATE_PUBLIC_KEY = TINDRELL_UPDATE_PUBLIC_KEY;
// First line of every signed manifest text: a signature made for anything
// else with the same key can never pass as an update manifest.
inline constexpr std::string_view UPDATE_SIGNING_CONTEXT = "tindrell-update-v1";
static_assert(UPDATE_SIGNING_CONTEXT.size() == 18);
inline constexpr std::chrono::seconds UPDATE_CHECK_PERIOD{21600};
inline constexpr std::uint64_t MANIFEST_DOWNLOAD_LIMIT = 65536;
inline constexpr std::uint64_t LARGEST_ARCHIVE = 209715200;

// "tindrell.app"
std::string bundle_file_name();
// "tindrell.app/Contents/Resources/VERSION"
std::string archive_version_file();

} // namespace tindrell::app
