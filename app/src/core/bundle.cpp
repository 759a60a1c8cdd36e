/*
 * Finds the running app's bundle by walking up from the executable's path, and looks up resources
 * inside it. Each lookup gives none as soon as one step fails, so callers have a single case to
 * handle. The walk takes its file test as a parameter, which keeps it independent of the disk.
 */
#include "core/bundle.hpp"

#include <sys/stat.h>

#include "core/constants.hpp"
#include "tindrell/executable_path.hpp"

namespace tindrell::app {
namespace {

// The directory part of a path ("/a/b" -> "/a"), or none at the root.
std::optional<std::string> parent(const std::string &path) {
  auto slash = path.find_last_of('/');
  // The root has no parent, so a walk ends there: "/x" gives "/", and "/" gives none.
  if (slash == std::string::npos || path.size() <= 1) return std::nullopt;
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

std::string last_component(const std::string &path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_app_extension(const std::string &name) {
  auto dot = name.find_last_of('.');
  // The match is exact and needs a name before the dot: "X.app" passes, while ".app" and
  // "X.app.zip" do not.
  return dot != std::string::npos && dot > 0 && name.compare(dot, std::string::npos, ".app") == 0;
}

} // namespace

bool path_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_service_installed() { return path_exists(std::string(SERVICE_PLIST_PATH)); }

std::optional<std::string> bundle_path_for_executable(std::string_view executable, const PathTest &exists) {
  std::optional<std::string> bundle = std::string(executable);
  // Three steps strip the file name, MacOS and Contents: "/Applications/X.app/Contents/MacOS/x"
  // ends at "/Applications/X.app". A path that is too short, such as "/a/b", runs out of parents
  // and gives none.
  for (int level = 0; level < 3 && bundle; ++level)
    bundle = parent(*bundle);
  if (!bundle || *bundle == "/") return std::nullopt;
  if (!has_app_extension(last_component(*bundle))) return std::nullopt;
  if (bundle->find(TRANSLOCATION_MARKER) != std::string::npos) {
    std::string fallback(FALLBACK_BUNDLE);
    if (exists(fallback)) return fallback;
    return std::nullopt;
  }
  return bundle;
}

std::optional<std::string> app_bundle_path() {
  auto executable = executable_path();
  if (!executable) return std::nullopt;
  return bundle_path_for_executable(*executable, path_exists);
}

std::optional<std::string> resource_path(std::string_view name) {
  auto bundle = app_bundle_path();
  if (!bundle) return std::nullopt;
  std::string path = *bundle + "/" + std::string(RESOURCES_FOLDER) + "/" + std::string(name);
  if (!path_exists(path)) return std::nullopt;
  return path;
}

} // namespace tindrell::app
