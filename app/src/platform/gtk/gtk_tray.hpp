// The status-bar icon on Linux: an Ayatana indicator. The indicator loads
// icons by name from a folder, so each distinct image is written there once
// as a PNG named after its content.
#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>

#include "core/platform.hpp"
#include "platform/gtk/gtk_menu.hpp"

namespace tindrell::app::gtk {

class GtkTray final : public Tray {
public:
  using Activate = GtkMenuView::Activate;

  // None when the icon folder cannot be made or the indicator not created.
  static std::unique_ptr<GtkTray> create(const TrayImage &image, const std::string &tooltip, const Menu &menu,
                                         Activate activate);
  ~GtkTray() override;

  void set_image(const TrayImage &image) override;
  void set_menu(const Menu &menu) override;

private:
  GtkTray(std::string folder, Activate activate);
  // The icon's name in the folder, written when new; none on a write failure.
  std::optional<std::string> icon_name(const TrayImage &image);

  std::string folder_;
  AppIndicator *indicator_ = nullptr;
  GtkMenuView menu_;
  std::string current_icon_;
};

} // namespace tindrell::app::gtk
