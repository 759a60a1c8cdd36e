#include "core/privileged.hpp"

#include <filesystem>

#include "core/constants.hpp"
#include "core/osascript.hpp"
#include "tindrell/product.hpp"
#include "update/admin_script.hpp"

namespace tindrell::app {

std::string account_prompt_script() {
  return "text returned of (display dialog \"Enter your 16-digit account number.\" default answer \"\" with hidden "
         "answer with title \"" +
         std::string(BRAND) + "\" buttons {\"Cancel\", \"Log in\"} default button \"Log in\")";
}

std::string logout_question() {
  return "Log out of this Mac? Without your account number you cannot get back in: note it down first.";
}

std::string uninstall_question() {
  return "Remove " + std::string(BRAND) + ", its network service and its settings from this Mac?";
}

std::string bash_command(std::string_view script_path) { return "/bin/bash " + shell_quote(script_path); }

std::string uninstall_command(std::string_view script_path) { return bash_command(script_path) + " 2>&1"; }

std::string uninstall_without_logout_notice() {
  return "The network service did not answer and was removed without logging out, so this Mac stays on your "
         "account. Remove it from your account on the website.";
}

std::string restart_command() { return "launchctl kickstart -k system/" + std::string(SERVICE_LABEL); }

// Root runs a program only from where no one else could have put it: the
// installer keeps a copy of the client for root in a folder of root's, since
// the user's copy often lies in a folder its user may write, where a check of
// the file proves nothing about what runs a moment later. find prints each
// path only when root owns it and neither group nor others may write it. The
// same goes for every folder above, or the whole folder could be swapped for
// another; a folder above may be sticky instead, since no one else may rename
// root's entries in it.
std::string restore_command(std::string_view client) {
  std::string path = shell_quote(client);
  std::filesystem::path folder_path = std::filesystem::path(client).parent_path();
  std::string folder = shell_quote(folder_path.string());
  std::string above;
  for (std::filesystem::path up = folder_path; up.has_relative_path();) {
    up = up.parent_path();
    above += " " + shell_quote(up.string());
  }
  return "if [ -n \"$(find " + folder +
         " -prune -type d -user 0 ! -perm -g+w ! -perm -o+w 2>/dev/null)\" ] && [ -z \"$(find" + above +
         " -prune \\( ! -type d -o ! -user 0 -o ! -perm -1000 \\( -perm -g+w -o -perm -o+w \\) \\) -print "
         "2>/dev/null)\" ] && [ -n \"$(find " +
         path + " -prune -type f -user 0 -perm -u+x ! -perm -g+w ! -perm -o+w 2>/dev/null)\" ]; then " + path +
         " unblock; else pfctl -a " + KILL_SWITCH_ANCHOR + " -F all; fi";
}

std::string trash_script(std::string_view bundle_path) {
  return "tell application \"Finder\" to delete POSIX file \"" + applescript_escape(bundle_path) + "\"";
}

} // namespace tindrell::app
