// A double of the desktop for tests: records everything it is asked to do,
// and an event loop that runs on the calling thread without a display.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_loop.hpp"
#include "core/platform.hpp"

namespace tindrell::app::testing {

// One line per call, in order: "dock true", "tray image dot", "tray menu",
// "window created", "script window.ks && ...", "window dropped", ...
struct Journal {
  std::vector<std::string> lines;
  std::vector<Menu> tray_menus;
  std::vector<TrayImage> tray_images;
  std::vector<std::string> scripts;
  void clear() {
    lines.clear();
    tray_menus.clear();
    tray_images.clear();
    scripts.clear();
  }
};

class HeadlessPlatform final : public Platform {
public:
  explicit HeadlessPlatform(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  bool tray_fails = false;

  void install_menu_bar(const Menu &menu_bar) override;
  void set_dock_visible(bool visible) override;
  std::unique_ptr<Tray> create_tray(const TrayImage &image, const std::string &tooltip, const Menu &menu) override;
  std::unique_ptr<Window> create_window(const EventProxy &proxy) override;

private:
  std::shared_ptr<Journal> journal_;
};

class RecordingNotifier final : public Notifier {
public:
  std::vector<std::string> notifications;
  std::vector<std::string> alerts;
  void notify(std::string text) override { notifications.push_back(std::move(text)); }
  void alert(std::string text) override { alerts.push_back(std::move(text)); }
};

// Delivers Init, then posted events one by one on the thread that called run.
class HeadlessLoop final : public EventLoop {
public:
  explicit HeadlessLoop(std::shared_ptr<Journal> journal) : platform_(journal), journal_(std::move(journal)) {}
  ~HeadlessLoop() override;

  void launch_as_accessory() override;
  EventProxy create_proxy() override;
  void set_menu_handler(MenuHandler handler) override { menu_handler = std::move(handler); }
  Platform &platform() override { return platform_; }
  int run(Handler handler) override;

  MenuHandler menu_handler;
  // Called after each event on the loop's thread, for the test to react.
  std::function<void(const LoopEvent &)> after_event;

  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<AppEvent> events;
    bool alive = true;
  };

private:
  HeadlessPlatform platform_;
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

} // namespace tindrell::app::testing
