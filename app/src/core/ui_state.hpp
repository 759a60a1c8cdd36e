// The main thread's state. Only handle_event and what it calls touch it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/channel.hpp"
#include "core/event_proxy.hpp"
#include "core/events.hpp"
#include "core/menu.hpp"
#include "core/platform.hpp"
#include "core/update_info.hpp"

namespace tindrell::app {

inline constexpr std::string_view PENDING_CONNECTING = "connecting";
inline constexpr std::string_view PENDING_DISCONNECTING = "disconnecting";

struct UiState {
  Sender<Job> disconnect_tx;
  Sender<Job> main_tx;
  EventProxy proxy;
  std::optional<StatusOutcome> last_status;
  std::optional<UpdateInfo> found_update;
  // What the user last asked for; counts only while pending_requests > 0.
  std::string_view pending_action;
  // Connects and disconnects of the user not yet answered.
  std::uint32_t pending_requests = 0;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<Window> window;
  Menu menu_bar;
};

// The seams handle_event works through.
struct AppServices {
  Platform &platform;
  Notifier &notifier;
};

} // namespace tindrell::app
