/*
 * Keeps a GtkMenu in step with a menu value tree. update compares the new tree with the one shown,
 * ticks aside, and either sets ticks in place or builds a new widget tree. Activating an item
 * passes the id stored in its binding to the callback given at construction.
 */
#include "platform/gtk/gtk_menu.hpp"

namespace tindrell::app::gtk {
namespace {

void clear_ticks(std::vector<MenuEntry> &entries) {
  for (MenuEntry &entry : entries) {
    if (auto *check = std::get_if<CheckItem>(&entry.value)) check->checked = false;
    if (auto *sub = std::get_if<Submenu>(&entry.value)) clear_ticks(sub->entries);
  }
}

// Walks depth first, in the order in which build fills checks_, so an index means the same item in
// both lists. Changing one walk means changing the other.
void collect_ticks(const std::vector<MenuEntry> &entries, std::vector<bool> &out) {
  for (const MenuEntry &entry : entries) {
    if (const auto *check = entry.get<CheckItem>()) out.push_back(check->checked);
    if (const auto *sub = entry.get<Submenu>()) collect_ticks(sub->entries, out);
  }
}

} // namespace

Menu menu_shape(const Menu &menu) {
  Menu shape = menu;
  clear_ticks(shape.entries);
  return shape;
}

GtkMenuView::GtkMenuView(Activate activate) : activate_(std::move(activate)) {}

// Either pointer may still be null. Destroying a menu also drops its items' handlers and with them
// the bindings that point to this view; the unref then gives back the reference taken in update.
GtkMenuView::~GtkMenuView() {
  for (GtkWidget *menu : {menu_, retired_}) {
    if (!menu) continue;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
}

bool GtkMenuView::update(const Menu &menu) {
  if (shown_ && menu_shape(*shown_) == menu_shape(menu)) {
    std::vector<bool> ticks;
    collect_ticks(menu.entries, ticks);
    for (std::size_t k = 0; k < checks_.size() && k < ticks.size(); ++k) {
      Check &check = checks_[k];
      // Also undoes the tick GTK flipped itself on a click the service has not confirmed yet.
      if (gtk_check_menu_item_get_active(check.item) != ticks[k]) {
        // Setting the tick emits "activate", which would otherwise reach the callback as if the
        // user had clicked.
        g_signal_handler_block(check.item, check.handler);
        gtk_check_menu_item_set_active(check.item, ticks[k]);
        g_signal_handler_unblock(check.item, check.handler);
      }
    }
    shown_ = menu;
    return false;
  }
  // The indicator shows the old menu until it is handed the new one, so the
  // old one lives until the next rebuild.
  if (retired_) {
    // On the third rebuild the first menu is destroyed here, the second becomes the retired one
    // and the third is shown.
    gtk_widget_destroy(retired_);
    g_object_unref(retired_);
  }
  retired_ = menu_;
  // These entries point at items of the old menu, and build appends the new ones.
  checks_.clear();
  menu_ = gtk_menu_new();
  // Turns the floating reference of a new widget into one this view owns.
  g_object_ref_sink(menu_);
  build(menu_, menu.entries);
  gtk_widget_show_all(menu_);
  shown_ = menu;
  return true;
}

void GtkMenuView::connect(GtkWidget *item, const std::string &id, bool check) {
  // The signal closure owns the binding and frees it through free_binding when the handler goes
  // away.
  auto *binding = new Binding{this, id};
  gulong handler = g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), binding, free_binding,
                                         static_cast<GConnectFlags>(0));
  if (check) checks_.push_back(Check{GTK_CHECK_MENU_ITEM(item), handler});
}

void GtkMenuView::build(GtkWidget *into, const std::vector<MenuEntry> &entries) {
  for (const MenuEntry &entry : entries) {
    GtkWidget *widget = nullptr;
    if (const auto *item = entry.get<MenuItem>()) {
      widget = gtk_menu_item_new_with_label(item->text.c_str());
      gtk_widget_set_sensitive(widget, item->enabled);
      connect(widget, item->id, false);
    } else if (const auto *check = entry.get<CheckItem>()) {
      widget = gtk_check_menu_item_new_with_label(check->text.c_str());
      // The first tick is set before the handler is connected, so building a menu does not fire
      // the callback.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), check->checked);
      gtk_widget_set_sensitive(widget, check->enabled);
      connect(widget, check->id, true);
    } else if (const auto *label = entry.get<MenuLabel>()) {
      widget = gtk_menu_item_new_with_label(label->text.c_str());
      gtk_widget_set_sensitive(widget, FALSE);
    } else if (entry.get<Separator>()) {
      widget = gtk_separator_menu_item_new();
    } else if (const auto *sub = entry.get<Submenu>()) {
      widget = gtk_menu_item_new_with_label(sub->title.c_str());
      gtk_widget_set_sensitive(widget, sub->enabled);
      GtkWidget *inner = gtk_menu_new();
      // Recursing before the next entry keeps checks_ in depth-first order.
      build(inner, sub->entries);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), inner);
    }
    // Standard items belong to the application menu bar, not to the indicator.
    if (widget) gtk_menu_shell_append(GTK_MENU_SHELL(into), widget);
  }
}

void GtkMenuView::on_activate(GtkMenuItem *, gpointer data) {
  auto *binding = static_cast<Binding *>(data);
  binding->view->activate_(binding->id);
}

void GtkMenuView::free_binding(gpointer data, GClosure *) { delete static_cast<Binding *>(data); }

} // namespace tindrell::app::gtk
