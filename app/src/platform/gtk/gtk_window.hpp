// The main window's shell on Linux. The page and its web view go inside it.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "core/platform.hpp"

namespace tindrell::app::gtk {

class GtkMainWindow final : public Window {
public:
  // `on_close` runs when the user asks to close the window; the window stays
  // until its owner drops it.
  explicit GtkMainWindow(std::function<void()> on_close);
  ~GtkMainWindow() override;
  GtkMainWindow(const GtkMainWindow &) = delete;
  GtkMainWindow &operator=(const GtkMainWindow &) = delete;

  void focus() override;
  void start_drag() override;
  void run_script(const std::string &script) override;

  GtkWindow *widget() const { return GTK_WINDOW(window_); }

private:
  static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer self);
  static gboolean on_button_press(GtkWidget *, GdkEventButton *event, gpointer self);

  GtkWidget *window_;
  std::function<void()> on_close_;
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press_;
};

} // namespace tindrell::app::gtk
