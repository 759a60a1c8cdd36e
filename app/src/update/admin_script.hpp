// Shell scripts run as administrator through one osascript password prompt.
#pragma once

#include <string>
#include <string_view>

#include "tindrell/result.hpp"
#include "update/app_bridge.hpp"

namespace tindrell::app {

// One single-quoted shell word holding the text unchanged, whatever it holds.
std::string shell_quote(std::string_view text);

// do shell script "{escaped script}" with administrator privileges
std::string admin_wrapper(std::string_view script, const AppBridge &bridge);

// Nothing on success; "Cancelled." when the prompt was cancelled, osascript
// could not start or any step of the script failed.
Result<void> run_admin_script(std::string_view script, const AppBridge &bridge);
// The same, with what the script printed (trimmed) on success.
Result<std::string> run_admin_script_output(std::string_view script, const AppBridge &bridge);

} // namespace tindrell::app
