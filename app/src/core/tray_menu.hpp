// The status-bar icon's menu and the application menu bar, as value trees.
#pragma once

#include "core/menu.hpp"
#include "core/ui_state.hpp"

namespace tindrell::app {

// A fresh menu for the current state; it replaces the icon's menu whole.
Menu build_tray_menu(const UiState &state);

// Built once at start, installed at Init.
Menu build_menu_bar();

} // namespace tindrell::app
