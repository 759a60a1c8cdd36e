#include "platform/gtk/gtk_loop.hpp"

#include <mutex>

#include "platform/gtk/gtk_tray.hpp"
#include "platform/gtk/gtk_window.hpp"

namespace tindrell::app::gtk {

// Shared by every proxy clone. Posts are idle sources on the main context,
// so they run in a later turn of the loop, never inside the caller; once the
// loop has ended, posts fail.
struct GtkEventLoop::ProxyState {
  std::mutex mutex;
  GtkEventLoop *loop = nullptr; // null once the loop has ended
};

namespace {

struct Posted {
  std::shared_ptr<GtkEventLoop::ProxyState> state;
  AppEvent event;
};

} // namespace

GtkEventLoop::GtkEventLoop()
    : app_(gtk_application_new("net.tindrell.app", G_APPLICATION_DEFAULT_FLAGS)),
      proxy_state_(std::make_shared<ProxyState>()) {
  proxy_state_->loop = this;
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
}

std::unique_ptr<GtkEventLoop> GtkEventLoop::create() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::unique_ptr<GtkEventLoop>(new GtkEventLoop());
}

GtkEventLoop::~GtkEventLoop() {
  {
    std::lock_guard lock(proxy_state_->mutex);
    proxy_state_->loop = nullptr;
  }
  // Drops events still queued; their sources free them. Bounded, since a
  // toolkit source that keeps rearming itself would never let it finish.
  for (int turn = 0; turn < 1000 && g_main_context_pending(nullptr); ++turn) {
    g_main_context_iteration(nullptr, FALSE);
  }
  g_object_unref(app_);
}

// Linux has no Dock and no accessory mode: the indicator and the window are all there is.
void GtkEventLoop::launch_as_accessory() {}
void GtkEventLoop::set_dock_visible(bool) {}
// No global menu bar here; the window's own menu joins it when the window has one.
void GtkEventLoop::install_menu_bar(const Menu &) {}

EventProxy GtkEventLoop::create_proxy() {
  return EventProxy([state = proxy_state_](AppEvent event) {
    std::lock_guard lock(state->mutex);
    if (!state->loop) return false;
    GSource *source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto *posted = static_cast<Posted *>(data);
          GtkEventLoop *loop;
          {
            std::lock_guard inner(posted->state->mutex);
            loop = posted->state->loop;
          }
          if (loop) loop->deliver(std::move(posted->event));
          return G_SOURCE_REMOVE;
        },
        new Posted{state, std::move(event)}, [](gpointer data) { delete static_cast<Posted *>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
  });
}

void GtkEventLoop::set_menu_handler(MenuHandler handler) { menu_handler_ = std::move(handler); }

std::unique_ptr<Tray> GtkEventLoop::create_tray(const TrayImage &image, const std::string &tooltip, const Menu &menu) {
  return GtkTray::create(image, tooltip, menu, [this](const std::string &id) {
    if (menu_handler_) menu_handler_(id);
  });
}

std::unique_ptr<Window> GtkEventLoop::create_window(const EventProxy &) {
  auto window = std::make_unique<GtkMainWindow>([this] { deliver(LoopEvent::CloseRequested{}); });
  gtk_application_add_window(app_, window->widget());
  return window;
}

void GtkEventLoop::deliver(LoopEvent event) {
  if (!handler_) return;
  ControlFlow flow;
  handler_(std::move(event), flow);
  if (flow.exit) {
    exit_status_ = flow.exit_status;
    {
      std::lock_guard lock(proxy_state_->mutex);
      proxy_state_->loop = nullptr;
    }
    g_application_quit(G_APPLICATION(app_));
  }
}

void GtkEventLoop::on_activate(GApplication *, gpointer self) {
  auto *loop = static_cast<GtkEventLoop *>(self);
  if (!loop->started_) {
    loop->started_ = true;
    // The app lives in the indicator; closing its last window must not end it.
    g_application_hold(G_APPLICATION(loop->app_));
    loop->deliver(LoopEvent::Init{});
  } else {
    loop->deliver(LoopEvent::Reopen{});
  }
}

int GtkEventLoop::run(Handler handler) {
  handler_ = std::move(handler);
  int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  handler_ = nullptr;
  return status != 0 ? status : exit_status_;
}

} // namespace tindrell::app::gtk
