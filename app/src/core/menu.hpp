// Menus as plain values: the app's logic builds a tree, the platform layer
// draws it, and tests compare trees.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace tindrell::app {

struct MenuEntry;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool operator==(const MenuItem &) const = default;
};

struct CheckItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  bool operator==(const CheckItem &) const = default;
};

// Always disabled; activating it does nothing.
struct MenuLabel {
  std::string text;
  bool operator==(const MenuLabel &) const = default;
};

struct Separator {
  bool operator==(const Separator &) const = default;
};

// The toolkit's predefined system actions, with its own titles and shortcuts.
enum class StandardItem {
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  CloseWindow
};

struct Submenu {
  std::string title;
  bool enabled = true;
  std::vector<MenuEntry> entries;
  bool operator==(const Submenu &) const;
};

struct MenuEntry {
  std::variant<MenuItem, CheckItem, MenuLabel, Separator, Submenu, StandardItem> value;

  template <class V> MenuEntry(V v) : value(std::move(v)) {}
  template <class V> const V *get() const { return std::get_if<V>(&value); }
  bool operator==(const MenuEntry &) const = default;
};

inline bool Submenu::operator==(const Submenu &other) const {
  return title == other.title && enabled == other.enabled && entries == other.entries;
}

struct Menu {
  std::vector<MenuEntry> entries;
  bool operator==(const Menu &) const = default;
};

inline MenuLabel make_label(std::string text) { return MenuLabel{std::move(text)}; }
inline void append_item(Menu &menu, MenuEntry entry) { menu.entries.push_back(std::move(entry)); }

} // namespace tindrell::app
