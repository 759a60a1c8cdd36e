// Draws a menu value tree as a GtkMenu for the status-bar indicator.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/menu.hpp"

namespace tindrell::app::gtk {

class GtkMenuView {
public:
  using Activate = std::function<void(const std::string &id)>;

  explicit GtkMenuView(Activate activate);
  ~GtkMenuView();
  GtkMenuView(const GtkMenuView &) = delete;
  GtkMenuView &operator=(const GtkMenuView &) = delete;

  // Rebuilds the widgets only when the menu's shape or texts changed; ticks
  // alone are set in place without firing the items' handlers. Returns true
  // when the widget tree was replaced.
  bool update(const Menu &menu);
  GtkMenu *widget() const { return GTK_MENU(menu_); }

private:
  struct Binding {
    GtkMenuView *view;
    std::string id;
  };
  struct Check {
    GtkCheckMenuItem *item;
    gulong handler;
  };

  void build(GtkWidget *into, const std::vector<MenuEntry> &entries);
  void connect(GtkWidget *item, const std::string &id, bool check);
  static void on_activate(GtkMenuItem *, gpointer data);
  static void free_binding(gpointer data, GClosure *);

  Activate activate_;
  GtkWidget *menu_ = nullptr;
  GtkWidget *retired_ = nullptr;
  std::optional<Menu> shown_;
  std::vector<Check> checks_; // in the order the tree lists them
};

// The menu with every tick cleared: two menus of the same shape draw the same widgets.
Menu menu_shape(const Menu &menu);

} // namespace tindrell::app::gtk
