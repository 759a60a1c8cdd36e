// What the app's logic needs of the desktop: a status-bar icon, a window and
// the Dock. The main thread alone calls these; events travel the other way
// through the EventProxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/event_proxy.hpp"
#include "core/menu.hpp"

namespace tindrell::app {

// A raw RGBA image, rows from top to bottom.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  bool is_template = false; // only the alpha channel counts; the system tints it
  bool operator==(const TrayImage &) const = default;
};

class Tray {
public:
  virtual ~Tray() = default;
  virtual void set_image(const TrayImage &image) = 0;
  virtual void set_menu(const Menu &menu) = 0;
};

// The main window. Dropping it closes the window.
class Window {
public:
  virtual ~Window() = default;
  virtual void focus() = 0;
  // Moves the window with the mouse press in progress.
  virtual void start_drag() = 0;
  // Runs a script in the page; its result is ignored.
  virtual void run_script(const std::string &script) = 0;
};

class Platform {
public:
  virtual ~Platform() = default;
  virtual void install_menu_bar(const Menu &menu_bar) = 0;
  // Shows or hides the Dock icon and the menu bar.
  virtual void set_dock_visible(bool visible) = 0;
  // None when the toolkit cannot make one; the app then runs without it.
  virtual std::unique_ptr<Tray> create_tray(const TrayImage &image, const std::string &tooltip, const Menu &menu) = 0;
  // Shown and brought to the front; the window posts through `proxy`.
  virtual std::unique_ptr<Window> create_window(const EventProxy &proxy) = 0;
};

// Short-lived threads for notifications and alerts, so that the main thread
// never waits on a dialog.
class Notifier {
public:
  virtual ~Notifier() = default;
  virtual void notify(std::string text) = 0;
  virtual void alert(std::string text) = 0;
};

} // namespace tindrell::app
