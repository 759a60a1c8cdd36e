// The one place the product's name and version live, and the names on the
// machine that all three programs must agree on.
#pragma once

#include <string_view>

namespace tindrell {

inline constexpr std::string_view PRODUCT_VERSION = "0.7.1";
inline constexpr std::string_view BRAND = "tindrell";

// The packet-filter anchor of the kill switch: the service fills it, and the
// client and the app empty it when the service cannot.
inline constexpr const char *KILL_SWITCH_ANCHOR = "com.apple/tindrell";

// Where the service keeps its state file; the client edits that file as root
// when the service is down.
inline constexpr const char *STATE_DIR = "/Library/Application Support/tindrell";
inline constexpr const char *STATE_FILE_NAME = "state.json";

} // namespace tindrell
