// The main window's shell on Linux, with the page's web view filling it.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/platform.hpp"
#include "platform/gtk/gtk_page_view.hpp"

namespace tindrell::app::gtk {

class GtkMainWindow final : public Window {
public:
  // Shows `html`, whose messages reach `on_message`. `on_close` runs when the
  // user asks to close the window; the window stays until its owner drops it.
  GtkMainWindow(const std::string &html, GtkPageView::MessageHandler on_message, std::function<void()> on_close);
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
  std::unique_ptr<GtkPageView> page_;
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
