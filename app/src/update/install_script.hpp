// The one script the update runs as administrator: check the archive again
// as root, unpack it, put the new bundle in place of the old one and run its
// service installer.
#pragma once

#include <filesystem>
#include <string>

namespace tindrell::app {

struct UpdateScriptInput {
  std::filesystem::path archive; // the verified download in the user's temporary folder
  std::string sha256;            // its signed digest
  std::string version;           // the signed version
  std::filesystem::path bundle;  // the installed bundle to replace
};

// Every value passes through shell_quote; paths are taken as text with
// invalid UTF-8 replaced.
std::string update_admin_script(const UpdateScriptInput &input);

// Where the new bundle is staged and the old one parked during the swap:
// hidden siblings of the bundle, so that both renames stay on its volume.
std::string staged_bundle_path(const std::string &bundle);
std::string parked_bundle_path(const std::string &bundle);

} // namespace tindrell::app
