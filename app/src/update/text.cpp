/*
 * Builds the bundle's file name from BRAND and the relative path of its VERSION file.
 */
#include "update/constants.hpp"

namespace tindrell::app {

std::string bundle_file_name() { return std::string(BRAND) + ".app"; }

std::string archive_version_file() { return bundle_file_name() + "/Contents/Resources/VERSION"; }

} // namespace tindrell::app
