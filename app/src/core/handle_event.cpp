/*
 * Applies one loop event at a time to the main thread's state and redraws when something visible
 * may have changed. handle_event sorts events by kind and passes the app's own to on_app_event,
 * whose branches each tell whether a redraw is due. refresh then rebuilds the tray and the page's
 * view from the whole state, so a branch only has to change the state. Slow work is not done here
 * but queued for a worker, whose answer returns as a later StatusUpdate.
 */
#include "core/handle_event.hpp"

#include "core/app_view.hpp"
#include "core/dispatch.hpp"
#include "core/notifications.hpp"
#include "core/tray_menu.hpp"
#include "gui/page.hpp"
#include "icon/status_icon.hpp"
#include "tindrell/product.hpp"

namespace tindrell::app {
namespace {

// Joins several lambdas into one visitor. std::visit picks the overload by the type held, and a
// variant alternative that no lambda accepts fails to compile.
template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

// No answer yet and an error outcome both count as not connected.
bool is_connected(const UiState &state) {
  if (!state.last_status) return false;
  const Status *status = std::get_if<Status>(&*state.last_status);
  return status && status->tunnel.is<Tunnel::Connected>();
}

void open_window(AppServices &services, UiState &state) {
  // Keeps to one window: a second request to open only brings the existing one forward.
  if (state.window) {
    state.window->focus();
    return;
  }
  services.platform.set_dock_visible(true);
  state.window = services.platform.create_window(state.proxy);
}

void on_init(AppServices &services, UiState &state) {
  services.platform.install_menu_bar(state.menu_bar);
  services.platform.set_dock_visible(true);
  // No answer has been handled yet at this point, so the icon starts as not connected; refresh
  // replaces it later.
  state.tray = services.platform.create_tray(tray_image(false), std::string(BRAND), build_tray_menu(state));
  state.window = services.platform.create_window(state.proxy);
}

// Returns true when a refresh is due.
bool on_status_update(AppServices &services, UiState &state, StatusUpdate update) {
  // Compared before the state is overwritten below. The flag counts too, because the page's view
  // changes with it even when the text stays the same.
  bool unchanged =
      state.last_status && *state.last_status == update.outcome && state.last_unreadable == update.unreadable;
  bool redraw;
  if (update.user_initiated) {
    // An answer to the user's request redraws even if the status is the same, since the pending
    // action has to leave the view. With one request pending, the count goes from 1 to 0 and the
    // result is true although `unchanged` is true. The check also keeps the count from dropping
    // below zero.
    bool was_pending = state.pending_requests > 0;
    if (was_pending) --state.pending_requests;
    redraw = !unchanged || was_pending;
  } else {
    // Needs the previous status beside the new one, so it has to run before last_status is
    // replaced. Answers to the user's own connect or disconnect never get here and raise no
    // notification.
    if (auto text = status_notification(state.last_status, update.outcome, state.pending_requests)) {
      services.notifier.notify(std::move(*text));
    }
    redraw = !unchanged;
  }
  state.last_status = std::move(update.outcome);
  state.last_unreadable = update.unreadable;
  return redraw;
}

// A member that is a string and appears once; anything else counts as absent.
std::string string_member(const json::Value &value, std::string_view key) {
  const json::Object *object = value.object();
  if (!object) return {};
  const std::string *found = nullptr;
  for (const json::Member &member : *object) {
    if (member.key != key) continue;
    if (found) return {};
    found = member.value.string();
    if (!found) return {};
  }
  return found ? *found : std::string();
}

void on_page(UiState &state, const json::Value &value, ControlFlow &flow) {
  // A missing, repeated or non-string "cmd" gives an empty command, which falls through to the
  // dispatcher and matches no id there.
  std::string command = string_member(value, "cmd");
  // Nothing to do here, because on_app_event refreshes after every page message and so sends the
  // page its view.
  if (command == "ready") return;
  if (command == "drag") {
    if (state.window) state.window->start_drag();
  } else if (command == "close") {
    state.window.reset();
  } else if (command == "login") {
    // Goes through the main worker's queue, as a round trip to the service would stall the event
    // loop.
    state.main_tx.send(Job::Daemon{Request::Login{string_member(value, "number")}});
  } else if (command == "country") {
    dispatch_app_command(state, "country:" + string_member(value, "code"), flow);
  } else {
    dispatch_app_command(state, command, flow);
  }
}

void on_app_event(AppServices &services, UiState &state, AppEvent event, ControlFlow &flow) {
  bool redraw =
      std::visit(Overload{
                     [&](AppEvent::Menu &menu) {
                       if (menu.id == "open") {
                         open_window(services, state);
                       } else {
                         dispatch_app_command(state, menu.id, flow);
                       }
                       return true;
                     },
                     [&](StatusUpdate &update) { return on_status_update(services, state, std::move(update)); },
                     [&](AppEvent::UpdateFound &found) {
                       state.found_update = std::move(found.info);
                       return true;
                     },
                     [&](AppEvent::Notice &notice) {
                       // An open window shows the notice in its page; without one the notifier has
                       // to show it.
                       if (state.window) {
                         state.window->run_script(notice_script(notice.text));
                       } else {
                         services.notifier.alert(std::move(notice.text));
                       }
                       return true;
                     },
                     [&](AppEvent::Page &page) {
                       on_page(state, page.value, flow);
                       return true;
                     },
                 },
                 event.value);
  if (redraw) refresh(services, state);
}

} // namespace

TrayImage tray_image(bool connected) {
  return TrayImage{STATUS_ICON_SIZE, STATUS_ICON_SIZE, draw_status_icon(connected), true};
}

void refresh(const AppServices &services, UiState &state) {
  // The tray is missing until Init has been handled, and the window whenever it is closed, so each
  // is checked on its own.
  if (state.tray) {
    state.tray->set_image(tray_image(is_connected(state)));
    state.tray->set_menu(build_tray_menu(state));
  }
  if (state.window) {
    // The facts are looked up afresh for each redraw, and only when there is a page to receive
    // them.
    ViewFacts facts = services.view_facts ? services.view_facts() : ViewFacts{};
    state.window->run_script(render_script(app_view_json(state, facts)));
  }
}

void handle_event(AppServices &services, UiState &state, LoopEvent event, ControlFlow &flow) {
  // Clears any earlier exit request, so the loop ends only if the handling of this event asks for
  // it.
  flow.wait();
  std::visit(Overload{
                 [&](LoopEvent::Init) { on_init(services, state); },
                 [&](LoopEvent::CloseRequested) {
                   state.window.reset();
                   services.platform.set_dock_visible(false);
                 },
                 [&](LoopEvent::Reopen) { open_window(services, state); },
                 [&](AppEvent &app_event) { on_app_event(services, state, std::move(app_event), flow); },
             },
             event.value);
}

} // namespace tindrell::app
