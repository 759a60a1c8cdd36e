// Menus as indented text, one entry a line, so that a whole tree compares as
// one golden text and a difference shows where it lies.
#pragma once

#include <string>

#include "core/menu.hpp"

namespace tindrell::app::testing {

inline void dump_entries(const std::vector<MenuEntry> &entries, const std::string &indent, std::string &out) {
  for (const MenuEntry &entry : entries) {
    out += indent;
    if (const auto *item = entry.get<MenuItem>()) {
      out += "item " + item->id + " \"" + item->text + "\"" + (item->enabled ? "" : " disabled");
    } else if (const auto *check = entry.get<CheckItem>()) {
      out += std::string(check->checked ? "[x] " : "[ ] ") + check->id + " \"" + check->text + "\"" +
             (check->enabled ? "" : " disabled");
    } else if (const auto *label = entry.get<MenuLabel>()) {
      out += "label \"" + label->text + "\"";
    } else if (entry.get<Separator>()) {
      out += "---";
    } else if (const auto *sub = entry.get<Submenu>()) {
      out += "menu \"" + sub->title + "\"" + (sub->enabled ? "" : " disabled") + "\n";
      dump_entries(sub->entries, indent + "  ", out);
      continue;
    } else if (const auto *standard = entry.get<StandardItem>()) {
      out += "standard " + std::to_string(static_cast<int>(*standard));
    }
    out += "\n";
  }
}

inline std::string dump_menu(const Menu &menu) {
  std::string out;
  dump_entries(menu.entries, "", out);
  return out;
}

} // namespace tindrell::app::testing
