// The main thread's state. Only handle_event and what it calls touch it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/app_system.hpp"
#include "core/channel.hpp"
#include "core/event_proxy.hpp"
#include "core/events.hpp"
#include "core/menu.hpp"
#include "core/platform.hpp"
#include "update/update_info.hpp"

namespace tindrell::app {

inline constexpr std::string_view PENDING_CONNECTING = "connecting";
inline constexpr std::string_view PENDING_DISCONNECTING = "disconnecting";

struct UiState {
  Sender<Job> disconnect_tx;
  Sender<Job> main_tx;
  EventProxy proxy;
  std::optional<StatusOutcome> last_status;
  // The error in last_status is an answer of the service that could not be read.
  bool last_unreadable = false;
  std::optional<UpdateInfo> found_update;
  // What the user last asked for; counts only while pending_requests > 0.
  std::string_view pending_action;
  // Connects and disconnects of the user not yet answered.
  std::uint32_t pending_requests = 0;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<Window> window;
  Menu menu_bar;
  // The Mac outside the window toolkit; without it the service counts as
  // not installed, the login item as off, and "website" does nothing.
  AppSystem *system = nullptr;
};

// What the page's view shows beyond this state; read from the system at
// each refresh.
struct ViewFacts {
  bool login_item = false;
  bool service_installed = false;
};

// The seams handle_event works through.
struct AppServices {
  Platform &platform;
  Notifier &notifier;
  // The login item and the installed service, as the page's view shows them.
  std::function<ViewFacts()> view_facts;
};

} // namespace tindrell::app
