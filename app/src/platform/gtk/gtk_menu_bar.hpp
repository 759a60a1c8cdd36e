// The application menu bar as a GTK menu model. GTK has no counterpart of
// hiding the app or the others, nor of undo and redo: those standard items
// are left out. The edit items act on the focused GTK text field; the page
// keeps its own keyboard shortcuts, so none are bound here.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "core/menu.hpp"

namespace tindrell::app::gtk {

// A new model (the caller owns the reference) of the menu bar's submenus
// and the standard items GTK can carry out, as "app." actions.
GMenu *menu_bar_model(const Menu &menu_bar);

// Adds the actions the model names; `quit` ends the app.
void add_menu_bar_actions(GtkApplication *app, std::function<void()> quit);

} // namespace tindrell::app::gtk
