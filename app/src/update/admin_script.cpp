/*
 * Wraps a shell script in an AppleScript command and runs it through the bridge. Text passes two
 * layers: shell_quote protects single words inside the script, then admin_wrapper escapes the
 * whole script for the AppleScript string.
 */
#include "update/admin_script.hpp"

namespace tindrell::app {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string admin_wrapper(std::string_view script, const AppBridge &bridge) {
  return "do shell script \"" + bridge.applescript_escape(script) + "\" with administrator privileges";
}

Result<std::string> run_admin_script_output(std::string_view script, const AppBridge &bridge) {
  auto output = bridge.run_osascript(admin_wrapper(script, bridge));
  if (!output) return fail("Cancelled.");
  return std::move(*output);
}

Result<void> run_admin_script(std::string_view script, const AppBridge &bridge) {
  if (auto r = run_admin_script_output(script, bridge); !r) return fail(r.error());
  return {};
}

} // namespace tindrell::app
