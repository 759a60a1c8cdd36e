// The app's event loop on Linux: a GtkApplication on the main context. The
// first activation is Init; a later launch of the app activates the running
// one again, which is the reopen event.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "core/event_loop.hpp"

namespace tindrell::app::gtk {

class GtkEventLoop final : public EventLoop, public Platform {
public:
  // None when there is no display to open.
  static std::unique_ptr<GtkEventLoop> create();
  ~GtkEventLoop() override;

  // EventLoop
  void launch_as_accessory() override;
  EventProxy create_proxy() override;
  void set_menu_handler(MenuHandler handler) override;
  Platform &platform() override { return *this; }
  int run(Handler handler) override;

  // Platform
  void install_menu_bar(const Menu &menu_bar) override;
  void set_dock_visible(bool visible) override;
  std::unique_ptr<Tray> create_tray(const TrayImage &image, const std::string &tooltip, const Menu &menu) override;
  std::unique_ptr<Window> create_window(const EventProxy &proxy) override;

  struct ProxyState;

private:
  GtkEventLoop();
  void deliver(LoopEvent event);
  static void on_activate(GApplication *, gpointer self);

  GtkApplication *app_;
  std::shared_ptr<ProxyState> proxy_state_;
  Handler handler_;
  MenuHandler menu_handler_;
  bool started_ = false;
  int exit_status_ = 0;
};

} // namespace tindrell::app::gtk
