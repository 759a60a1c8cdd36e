/*
 * Records what the app asks of the desktop and runs its event loop on the calling thread without a
 * display. The platform and the trays and windows it creates append to one shared journal, so
 * their calls can be compared in a single order. Proxies put events into a queue that they share
 * with the loop; run takes them out one at a time until the handler asks to exit. After that,
 * posting fails.
 */
#include "headless_platform.hpp"

namespace tindrell::app::testing {
namespace {

// The byte looked at is (8 * 36 + 32) * 4 + 3 = 1283, the alpha of that pixel. The size check
// comes first and keeps the index inside the 5184 bytes.
bool has_dot(const TrayImage &image) {
  // Column 32, row 8 is fully covered only by the connected dot.
  return image.rgba.size() == 36 * 36 * 4 && image.rgba[(8 * 36 + 32) * 4 + 3] == 255;
}

class RecordingTray final : public Tray {
public:
  explicit RecordingTray(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void set_image(const TrayImage &image) override {
    journal_->lines.push_back(has_dot(image) ? "tray image dot" : "tray image plain");
    journal_->tray_images.push_back(image);
  }
  void set_menu(const Menu &menu) override {
    journal_->lines.push_back("tray menu");
    journal_->tray_menus.push_back(menu);
  }

private:
  std::shared_ptr<Journal> journal_;
};

class RecordingWindow final : public Window {
public:
  explicit RecordingWindow(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  // Written on destruction, so the journal shows when the app lets go of the window.
  ~RecordingWindow() override { journal_->lines.push_back("window dropped"); }
  void focus() override { journal_->lines.push_back("window focus"); }
  void start_drag() override { journal_->lines.push_back("window drag"); }
  void run_script(const std::string &script) override {
    journal_->lines.push_back("script");
    journal_->scripts.push_back(script);
  }

private:
  std::shared_ptr<Journal> journal_;
};

} // namespace

void HeadlessPlatform::install_menu_bar(const Menu &) { journal_->lines.push_back("menu bar"); }

void HeadlessPlatform::set_dock_visible(bool visible) {
  journal_->lines.push_back(visible ? "dock true" : "dock false");
}

std::unique_ptr<Tray> HeadlessPlatform::create_tray(const TrayImage &image, const std::string &tooltip,
                                                    const Menu &menu) {
  if (tray_fails) return nullptr;
  journal_->lines.push_back("tray created " + tooltip + (has_dot(image) ? " dot" : " plain"));
  journal_->tray_images.push_back(image);
  journal_->tray_menus.push_back(menu);
  return std::make_unique<RecordingTray>(journal_);
}

std::unique_ptr<Window> HeadlessPlatform::create_window(const EventProxy &) {
  journal_->lines.push_back("window created");
  return std::make_unique<RecordingWindow>(journal_);
}

HeadlessLoop::~HeadlessLoop() {
  std::lock_guard lock(queue_->mutex);
  queue_->alive = false;
}

void HeadlessLoop::launch_as_accessory() { journal_->lines.push_back("accessory"); }

EventProxy HeadlessLoop::create_proxy() {
  // The proxy holds its own share of the queue, so it can still be called after the loop is
  // destroyed and then returns false.
  return EventProxy([queue = queue_](AppEvent event) {
    {
      std::lock_guard lock(queue->mutex);
      if (!queue->alive) return false;
      queue->events.push_back(std::move(event));
    }
    queue->ready.notify_one();
    return true;
  });
}

int HeadlessLoop::run(Handler handler) {
  ControlFlow flow;
  auto deliver = [&](LoopEvent event) {
    handler(event, flow);
    if (after_event) after_event(event);
  };
  deliver(LoopEvent::Init{});
  while (!flow.exit) {
    AppEvent event;
    {
      std::unique_lock lock(queue_->mutex);
      // The predicate handles spurious wakeups as well as events posted before the wait began.
      queue_->ready.wait(lock, [&] { return !queue_->events.empty(); });
      event = std::move(queue_->events.front());
      queue_->events.pop_front();
    }
    // Delivered with the mutex released: a handler may post, and locking the same std::mutex again
    // on this thread would be undefined.
    deliver(std::move(event));
  }
  // Events still queued at this point are not delivered, and later posts are refused.
  std::lock_guard lock(queue_->mutex);
  queue_->alive = false;
  return flow.exit_status;
}

} // namespace tindrell::app::testing
