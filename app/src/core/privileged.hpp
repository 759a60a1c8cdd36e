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
// Root's own copy of the command-line client, which the install script puts
// beside the service; /usr/local/bin/tindrell is the user's.
inline constexpr std::string_view ROOT_CLIENT = "/Library/PrivilegedHelperTools/net.tindrell.client";

std::string account_prompt_script();
std::string logout_question();
std::string uninstall_question();

// "/bin/bash '{path}'"
std::string bash_command(std::string_view script_path);
// "/bin/bash '{path}' 2>&1": the uninstall script says on its error output
// what the user must know, and a password prompt's script keeps only its
// standard output.
std::string uninstall_command(std::string_view script_path);
// What the uninstall script's output holds when it had to stop the service
// without the logout that takes this Mac off the account.
inline constexpr std::string_view UNINSTALL_NO_LOGOUT_MARK = "without logging out";
std::string uninstall_without_logout_notice();
// "launchctl kickstart -k system/net.tindrell.daemon"
std::string restart_command();
// Runs the client's unblock only when root owns it, its folder and every
// folder above and nobody else may write any of them (a sticky folder above
// aside), else flushes the kill-switch anchor itself.
std::string restore_command(std::string_view client = ROOT_CLIENT);
// tell application "Finder" to delete POSIX file "{escaped path}"
std::string trash_script(std::string_view bundle_path);

} // namespace tindrell::app
