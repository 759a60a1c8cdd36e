// For now the menu offers the window, the state in one line and Quit; the
// connection, location, settings and account entries come with the command
// dispatch that serves them.
#include "core/tray_menu.hpp"

#include "tindrell/product.hpp"

namespace tindrell::app {
namespace {

std::string state_line(const UiState &state) {
  if (!state.last_status) return "Starting\u2026";
  if (const auto *error = std::get_if<std::string>(&*state.last_status)) return *error;
  const Status &status = std::get<Status>(*state.last_status);
  if (const auto *connected = status.tunnel.get<Tunnel::Connected>()) {
    return "\u25cf Connected \u00b7 " + connected->city + ", " + connected->country;
  }
  if (status.tunnel.is<Tunnel::Connecting>()) return "Connecting\u2026";
  return "\u25cb Not connected";
}

} // namespace

Menu build_tray_menu(const UiState &state) {
  Menu menu;
  append_item(menu, MenuItem{"open", "Open " + std::string(BRAND) + "\u2026", true});
  append_item(menu, Separator{});
  append_item(menu, make_label(state_line(state)));
  append_item(menu, Separator{});
  append_item(menu, MenuItem{"quit", "Quit " + std::string(BRAND), true});
  return menu;
}

Menu build_menu_bar() { return Menu{}; }

} // namespace tindrell::app
