/*
 * Shows an image and a menu in the status bar through an indicator that finds its icons by name in
 * a temporary folder. The create method makes that folder, writes the first icon, builds the
 * indicator and attaches the menu before turning it active. Later images go through icon_name,
 * which adds a file when the name is new, and the folder lasts until the destructor removes it.
 */
#include "platform/gtk/gtk_tray.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "icon/png.hpp"

namespace tindrell::app::gtk {
namespace {

constexpr const char *INDICATOR_ID = "tindrell";

std::uint64_t fnv1a(const std::vector<std::uint8_t> &bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

} // namespace

GtkTray::GtkTray(std::string folder, Activate activate) : folder_(std::move(folder)), menu_(std::move(activate)) {}

std::unique_ptr<GtkTray> GtkTray::create(const TrayImage &image, const std::string &tooltip, const Menu &menu,
                                         Activate activate) {
  GError *error = nullptr;
  gchar *folder = g_dir_make_tmp("tindrell-icons-XXXXXX", &error);
  if (!folder) {
    g_clear_error(&error);
    return nullptr;
  }
  // From here the tray owns the folder, so each early return below also removes it through the
  // destructor.
  std::unique_ptr<GtkTray> tray(new GtkTray(folder, std::move(activate)));
  g_free(folder);

  auto name = tray->icon_name(image);
  if (!name) return nullptr;
  tray->indicator_ = app_indicator_new_with_path(INDICATOR_ID, name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 tray->folder_.c_str());
  if (!tray->indicator_) return nullptr;
  tray->current_icon_ = *name;
  app_indicator_set_title(tray->indicator_, tooltip.c_str());
  tray->set_menu(menu);
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

GtkTray::~GtkTray() {
  if (indicator_) g_object_unref(indicator_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::optional<std::string> GtkTray::icon_name(const TrayImage &image) {
  char name[32];
  // The prefix of 9 characters, 16 hex digits and the closing null take 26 of the 32 bytes.
  std::snprintf(name, sizeof name, "tindrell-%016llx", static_cast<unsigned long long>(fnv1a(image.rgba)));
  std::string path = folder_ + "/" + name + ".png";
  if (!std::filesystem::exists(path)) {
    std::string png = encode_png_rgba(image.width, image.height, image.rgba);
    std::string partial = path + ".tmp";
    {
      // The block closes, and so flushes, the stream before the rename gives the file the name the
      // indicator looks up.
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(png.data(), static_cast<std::streamsize>(png.size()));
      if (!out) return std::nullopt;
    }
    std::error_code failed;
    std::filesystem::rename(partial, path, failed);
    if (failed) return std::nullopt;
  }
  return std::string(name);
}

void GtkTray::set_image(const TrayImage &image) {
  auto name = icon_name(image);
  // After a failed write the old icon stays; an equal name means the icon is already showing.
  if (!name || *name == current_icon_) return;
  app_indicator_set_icon_full(indicator_, name->c_str(), "tindrell");
  current_icon_ = *name;
}

void GtkTray::set_menu(const Menu &menu) {
  if (menu_.update(menu)) app_indicator_set_menu(indicator_, menu_.widget());
}

} // namespace tindrell::app::gtk
