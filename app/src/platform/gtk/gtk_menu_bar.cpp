/*
 * Turns a menu value tree into a GMenu model for the menu bar and registers the actions its items
 * trigger. The two sides meet by name alone: the model refers to "app." plus the name from
 * standard_action, and add_menu_bar_actions must register that same name. Edit and window actions
 * look up the active window or the focus when they run, not when they are added.
 */
#include "platform/gtk/gtk_menu_bar.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tindrell::app::gtk {
namespace {

struct StandardAction {
  const char *label;
  const char *action; // without the "app." prefix
};

// The underscore in a label marks its mnemonic key. An item that yields none here is left out of
// the menu.
std::optional<StandardAction> standard_action(StandardItem item) {
  switch (item) {
  case StandardItem::Quit: return StandardAction{"_Quit", "quit"};
  case StandardItem::Cut: return StandardAction{"Cu_t", "cut"};
  case StandardItem::Copy: return StandardAction{"_Copy", "copy"};
  case StandardItem::Paste: return StandardAction{"_Paste", "paste"};
  case StandardItem::SelectAll: return StandardAction{"Select _All", "select-all"};
  case StandardItem::Minimize: return StandardAction{"_Minimize", "minimize"};
  case StandardItem::CloseWindow: return StandardAction{"_Close", "close-window"};
  default: return std::nullopt;
  }
}

// Separators become sections, as GTK menu models draw them.
GMenu *submenu_model(const std::vector<MenuEntry> &entries) {
  GMenu *menu = g_menu_new();
  GMenu *section = g_menu_new();
  // Appends the section only if it has items, so leading, trailing or doubled separators leave no
  // empty section. The menu takes its own reference, hence the unref, and a new section is opened
  // each time.
  auto close_section = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  // Entries other than separators and standard items are passed over.
  for (const MenuEntry &entry : entries) {
    if (entry.get<Separator>()) {
      close_section();
    } else if (const auto *item = entry.get<StandardItem>()) {
      if (auto action = standard_action(*item)) {
        g_menu_append(section, action->label, (std::string("app.") + action->action).c_str());
      }
    }
  }
  // Adds what follows the last separator: Cut, Copy, separator, Select All gives two sections. The
  // fresh section this leaves behind is unused and is released next.
  close_section();
  g_object_unref(section);
  return menu;
}

// Null when no window is active or nothing in it has the focus, so callers must check.
GtkWidget *focused_widget(GtkApplication *app) {
  GtkWindow *window = gtk_application_get_active_window(app);
  return window ? gtk_window_get_focus(window) : nullptr;
}

// Emits a clipboard signal on the focused widget when its type has one.
void emit_on_focus(GtkApplication *app, const char *signal) {
  GtkWidget *widget = focused_widget(app);
  // The lookup also finds signals inherited from parent types. Without it, emitting on a widget
  // that lacks the signal would log a warning.
  if (widget && g_signal_lookup(signal, G_OBJECT_TYPE(widget)) != 0) g_signal_emit_by_name(widget, signal);
}

void add_action(GtkApplication *app, const char *name, std::function<void()> run) {
  GSimpleAction *action = g_simple_action_new(name, nullptr);
  // The closure gets this heap copy and deletes it when the handler is released, so `run` lives as
  // long as the action needs it.
  auto *body = new std::function<void()>(std::move(run));
  g_signal_connect_data(
      action, "activate",
      G_CALLBACK(+[](GSimpleAction *, GVariant *, gpointer data) { (*static_cast<std::function<void()> *>(data))(); }),
      body, [](gpointer data, GClosure *) { delete static_cast<std::function<void()> *>(data); },
      static_cast<GConnectFlags>(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  // The application's action map holds its own reference and keeps the action alive.
  g_object_unref(action);
}

} // namespace

// The caller owns the returned model. Only top-level submenus count, and one with nothing to show
// is dropped.
GMenu *menu_bar_model(const Menu &menu_bar) {
  GMenu *bar = g_menu_new();
  for (const MenuEntry &entry : menu_bar.entries) {
    const auto *sub = entry.get<Submenu>();
    if (!sub) continue;
    GMenu *inner = submenu_model(sub->entries);
    if (g_menu_model_get_n_items(G_MENU_MODEL(inner)) > 0) {
      g_menu_append_submenu(bar, sub->title.c_str(), G_MENU_MODEL(inner));
    }
    g_object_unref(inner);
  }
  return bar;
}

void add_menu_bar_actions(GtkApplication *app, std::function<void()> quit) {
  add_action(app, "quit", std::move(quit));
  // The lambdas hold a plain pointer, since the application owns these actions and a counted
  // reference back would form a cycle.
  add_action(app, "cut", [app] { emit_on_focus(app, "cut-clipboard"); });
  add_action(app, "copy", [app] { emit_on_focus(app, "copy-clipboard"); });
  add_action(app, "paste", [app] { emit_on_focus(app, "paste-clipboard"); });
  add_action(app, "select-all", [app] {
    GtkWidget *widget = focused_widget(app);
    // An end of -1 selects up to the last character; a focused widget that is not editable is left
    // alone.
    if (widget && GTK_IS_EDITABLE(widget)) gtk_editable_select_region(GTK_EDITABLE(widget), 0, -1);
  });
  add_action(app, "minimize", [app] {
    if (GtkWindow *window = gtk_application_get_active_window(app)) gtk_window_iconify(window);
  });
  // As the window's own close button: the window reports the close request.
  add_action(app, "close-window", [app] {
    if (GtkWindow *window = gtk_application_get_active_window(app)) gtk_window_close(window);
  });
}

} // namespace tindrell::app::gtk
