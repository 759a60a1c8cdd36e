#include "core/tray_menu.hpp"

#include "tindrell/product.hpp"
#include "update/service_outdated.hpp"

namespace tindrell::app {
namespace {

const std::string ELLIPSIS = "\u2026";

bool service_installed(const UiState &state) { return state.system && state.system->is_service_installed(); }
bool login_item_on(const UiState &state) { return state.system && state.system->login_item_enabled(); }

void append_connection_lines(Menu &menu, const UiState &state, const Status &status, bool active) {
  if (state.pending_requests > 0) {
    if (state.pending_action == PENDING_DISCONNECTING) {
      append_item(menu, make_label("Disconnecting" + ELLIPSIS));
    } else {
      append_item(menu, make_label("Connecting" + ELLIPSIS));
      append_item(menu, MenuItem{"disconnect", "Cancel", true});
    }
    return;
  }
  const Tunnel &tunnel = status.tunnel;
  if (const auto *connected = tunnel.get<Tunnel::Connected>()) {
    append_item(menu, make_label("\u25cf Connected \u00b7 " + connected->city + ", " + connected->country));
    append_item(menu, MenuItem{"disconnect", "Disconnect", true});
  } else if (tunnel.is<Tunnel::Connecting>()) {
    append_item(menu, make_label("Connecting" + ELLIPSIS));
    append_item(menu, MenuItem{"disconnect", "Cancel", true});
  } else if (const auto *error = tunnel.get<Tunnel::Error>()) {
    if (status.blocking) {
      append_item(menu, make_label("Reconnecting\u2026 internet blocked by the kill switch"));
      append_item(menu, make_label(error->message));
      append_item(menu, MenuItem{"disconnect", "Disconnect and restore internet", true});
    } else {
      append_item(menu, make_label("\u25cb Not connected"));
      append_item(menu, make_label(error->message));
      append_item(menu, MenuItem{"connect", "Try again", active});
    }
  } else {
    append_item(menu, make_label("\u25cb Not connected"));
    append_item(menu, MenuItem{"connect", "Connect", active});
  }
}

Submenu location_menu(const Status &status) {
  Submenu sub{"Location", !status.countries.empty(), {}};
  sub.entries.emplace_back(CheckItem{"country:auto", "Automatic (fastest)", true, !status.selected_country});
  sub.entries.emplace_back(Separator{});
  for (const Country &country : status.countries) {
    std::string suffix;
    if (!country.online) {
      suffix = " (offline)";
    } else if (country.latency_ms) {
      suffix = "  " + std::to_string(*country.latency_ms) + " ms";
    }
    sub.entries.emplace_back(CheckItem{"country:" + country.code, country.name + suffix, country.online,
                                       status.selected_country == country.code});
  }
  return sub;
}

Submenu settings_menu(const Status &status) {
  return Submenu{"Settings",
                 true,
                 {CheckItem{"kill_switch", "Kill switch", true, status.kill_switch},
                  CheckItem{"local_network", "Allow local network (printers, AirDrop)", true, status.local_network},
                  CheckItem{"block_ads", "Block ads and trackers", true, status.block_ads}}};
}

void append_account_lines(Menu &menu, const Account &account) {
  std::string days = account.active
                         ? std::to_string(account.days_left) + " day" + (account.days_left == 1 ? "" : "s") + " left"
                         : "No time left";
  append_item(menu, Separator{});
  append_item(menu, make_label("Account \u2022\u2022\u2022\u2022 " + account.hint + " \u00b7 " + days));
  append_item(menu, MenuItem{"website", account.active ? "Manage account" + ELLIPSIS : "Add time" + ELLIPSIS, true});
  append_item(menu, MenuItem{"logout", "Log out", true});
}

// Appends the state section; returns whether the tail is the full one.
bool append_state_section(Menu &menu, const UiState &state) {
  if (!state.last_status) {
    append_item(menu, make_label("Starting" + ELLIPSIS));
    return false;
  }
  if (std::holds_alternative<std::string>(*state.last_status)) {
    if (service_installed(state)) {
      append_item(menu, make_label("Network service stopped"));
      append_item(menu, make_label("If the kill switch was on, internet stays blocked"));
      append_item(menu, MenuItem{"restart_service", "Restart network service" + ELLIPSIS, true});
      append_item(menu, MenuItem{"restore_internet", "Restore internet" + ELLIPSIS, true});
      append_item(menu, MenuItem{"install", "Reinstall network service" + ELLIPSIS, true});
    } else {
      append_item(menu, make_label("Network service is not running"));
      append_item(menu, MenuItem{"install", "Install network service" + ELLIPSIS, true});
    }
    return false;
  }
  const Status &status = std::get<Status>(*state.last_status);
  if (!status.account) {
    append_item(menu, make_label("Not logged in"));
    append_item(menu, MenuItem{"login", "Log in with account number" + ELLIPSIS, true});
    append_item(menu, MenuItem{"website", "Get an account" + ELLIPSIS, true});
    return true;
  }
  append_connection_lines(menu, state, status, status.account->active);
  append_item(menu, location_menu(status));
  append_item(menu, settings_menu(status));
  append_account_lines(menu, *status.account);
  return true;
}

} // namespace

Menu build_tray_menu(const UiState &state) {
  Menu menu;
  append_item(menu, MenuItem{"open", "Open " + std::string(BRAND) + ELLIPSIS, true});
  append_item(menu, Separator{});
  bool full = append_state_section(menu, state);
  append_menu_tail(menu, state, full);
  return menu;
}

void append_menu_tail(Menu &menu, const UiState &state, bool full) {
  append_item(menu, Separator{});
  if (state.found_update) {
    append_item(menu, MenuItem{"update", "Update to " + state.found_update->version + ELLIPSIS, true});
  } else if (is_service_outdated(state.last_status)) {
    append_item(menu, MenuItem{"install", "Update network service" + ELLIPSIS, true});
  }
  if (full) {
    append_item(menu, CheckItem{"login_item", "Open at login", true, login_item_on(state)});
    append_item(menu, MenuItem{"uninstall", "Uninstall " + std::string(BRAND) + ELLIPSIS, true});
  }
  append_item(menu, MenuItem{"quit", "Quit " + std::string(BRAND), true});
}

Menu build_menu_bar() {
  using S = StandardItem;
  Menu bar;
  append_item(bar, Submenu{std::string(BRAND), true, {S::Hide, S::HideOthers, S::ShowAll, Separator{}, S::Quit}});
  append_item(bar, Submenu{"Edit", true, {S::Undo, S::Redo, Separator{}, S::Cut, S::Copy, S::Paste, S::SelectAll}});
  append_item(bar, Submenu{"Window", true, {S::Minimize, S::CloseWindow}});
  return bar;
}

} // namespace tindrell::app
