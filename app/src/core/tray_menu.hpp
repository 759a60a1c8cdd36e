// The status-bar icon's menu and the application menu bar, as value trees.
#pragma once

#include "core/menu.hpp"
#include "core/ui_state.hpp"

namespace tindrell::app {

// A fresh menu for the current state; it replaces the icon's menu whole.
Menu build_tray_menu(const UiState &state);

// The update, login-item, uninstall and quit entries that close every tray
// menu; the login item and uninstall only when `full`.
void append_menu_tail(Menu &menu, const UiState &state, bool full);

// Built once at start, installed at Init.
Menu build_menu_bar();

} // namespace tindrell::app
