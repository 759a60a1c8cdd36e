// Where the running app bundle and its resources are, and whether the network
// service is installed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tindrell::app {

// True when the path's metadata can be read, following symbolic links.
bool path_exists(const std::string &path);

// The service's launchd property list is present.
bool is_service_installed();

using PathTest = std::function<bool(const std::string &)>;

// The bundle that holds a canonical executable path ("X.app/Contents/MacOS/x"),
// or none. A translocated bundle (a read-only random copy the system runs
// from) answers the copy in /Applications when `exists` finds it.
std::optional<std::string> bundle_path_for_executable(std::string_view executable, const PathTest &exists);

// The running app's bundle, from its own canonical executable path.
std::optional<std::string> app_bundle_path();

// A file in the bundle's Contents/Resources, when it exists.
std::optional<std::string> resource_path(std::string_view name);

} // namespace tindrell::app
