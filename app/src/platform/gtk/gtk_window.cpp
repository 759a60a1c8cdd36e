/*
 * Creates, shows and tears down the application's top-level GTK window. Closing is left to the
 * owner: the delete handler calls on_close_ and keeps GTK from destroying the window, which goes
 * away with this object. Each single button press is remembered in last_press_, because start_drag
 * gets no event of its own and must hand GTK the press that began the move.
 */
#include "platform/gtk/gtk_window.hpp"

#include "tindrell/product.hpp"

namespace tindrell::app::gtk {
namespace {

constexpr int WIDTH = 980;
constexpr int HEIGHT = 720;
constexpr int MIN_WIDTH = 420;
constexpr int MIN_HEIGHT = 520;

} // namespace

GtkMainWindow::GtkMainWindow(std::function<void()> on_close)
    : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), on_close_(std::move(on_close)) {
  // GTK holds its own reference to a top-level window; this second one keeps window_ valid until
  // the destructor's unref.
  g_object_ref_sink(window_);
  std::string title(BRAND);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), WIDTH, HEIGHT);
  GdkGeometry limits{};
  limits.min_width = MIN_WIDTH;
  limits.min_height = MIN_HEIGHT;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(on_button_press), this);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

GtkMainWindow::~GtkMainWindow() {
  // Disconnected first, so that destroying the window cannot call back into this object.
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void GtkMainWindow::focus() { gtk_window_present(GTK_WINDOW(window_)); }

void GtkMainWindow::start_drag() {
  if (!last_press_) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_->button), last_press_->x_root,
                             last_press_->y_root, last_press_->time);
}

// The web view that runs scripts joins the window with the page.
void GtkMainWindow::run_script(const std::string &) {}

gboolean GtkMainWindow::on_delete(GtkWidget *, GdkEvent *, gpointer self) {
  // A copy: the owner may drop this window, and with it on_close_, inside the call.
  auto close = static_cast<GtkMainWindow *>(self)->on_close_;
  close();
  return TRUE; // the owner drops the window
}

gboolean GtkMainWindow::on_button_press(GtkWidget *, GdkEventButton *event, gpointer self) {
  // GTK reports a double click as an extra event of another type, which is not recorded.
  if (event->type == GDK_BUTTON_PRESS) {
    static_cast<GtkMainWindow *>(self)->last_press_ =
        Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
  }
  return FALSE;
}

} // namespace tindrell::app::gtk
