// The main thread's event loop, as the app's start-up needs it.
#pragma once

#include <functional>
#include <string>

#include "core/event_proxy.hpp"
#include "core/events.hpp"
#include "core/platform.hpp"

namespace tindrell::app {

class EventLoop {
public:
  using Handler = std::function<void(LoopEvent, ControlFlow &)>;
  using MenuHandler = std::function<void(std::string id)>;

  virtual ~EventLoop() = default;
  // Start without a Dock icon or menu bar until Init.
  virtual void launch_as_accessory() = 0;
  virtual EventProxy create_proxy() = 0;
  // Every activated menu item with an id reaches this one handler.
  virtual void set_menu_handler(MenuHandler handler) = 0;
  virtual Platform &platform() = 0;
  // Delivers Init first, then every event, until the handler asks to exit;
  // returns that exit status.
  virtual int run(Handler handler) = 0;
};

} // namespace tindrell::app
