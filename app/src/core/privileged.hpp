// The texts the job worker hands to osascript: the account prompt, the two
// questions, and the shell scripts run as administrator. Every value put into
// a shell script is one shell_quote'd word; paths put into AppleScript are
// escaped for it.
#pragma once

#include <string>
#include <string_view>

namespace tindrell::app {

inline constexpr std::string_view INSTALL_RESOURCE = "install-daemon.sh";
inline constexpr std::string_view UNINSTALL_RESOURCE = "uninstall.sh";
inline constexpr std::string_view INSTALLED_CLIENT = "/usr/local/bin/tindrell";

std::string account_prompt_script();
std::string logout_question();
std::string uninstall_question();

// "/bin/bash '{path}'"
std::string bash_command(std::string_view script_path);
// "launchctl kickstart -k system/net.tindrell.daemon"
std::string restart_command();
// Runs the installed client's unblock only when root owns it and nobody else
// may write it, else flushes the kill-switch anchor itself.
std::string restore_command(std::string_view client = INSTALLED_CLIENT);
// tell application "Finder" to delete POSIX file "{escaped path}"
std::string trash_script(std::string_view bundle_path);

} // namespace tindrell::app
