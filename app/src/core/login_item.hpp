// "Open at login": a per-user launchd agent that opens the bundle.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/environment.hpp"

namespace tindrell::app {

// $HOME/Library/LaunchAgents/net.tindrell.app.plist, or none without HOME.
std::optional<std::string> login_item_path(const Environment &env);

bool login_item_enabled(const Environment &env);

// The agent's property list for a bundle path (any text; it is escaped here).
std::string login_item_plist(std::string_view bundle_path);

// Writes the agent for `bundle` (or deletes it when `on` is false). Without a
// home folder, or turning on without a bundle, nothing is written. Failures
// leave the file system as it is.
void set_login_item(const Environment &env, bool on, const std::optional<std::string> &bundle);
// The same for the running bundle.
void set_login_item(const Environment &env, bool on);

// Deletes the login item an older build of the app left behind.
void remove_legacy_login_item(const Environment &env);

} // namespace tindrell::app
