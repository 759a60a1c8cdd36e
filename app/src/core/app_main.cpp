#include "core/app_main.hpp"

#include "core/handle_event.hpp"
#include "core/login_item.hpp"
#include "core/threads.hpp"
#include "core/tray_menu.hpp"
#include "core/ui_state.hpp"

namespace tindrell::app {

int app_main(EventLoop &loop, Notifier &notifier, const Environment &env) {
  loop.launch_as_accessory();
  remove_legacy_login_item(env);
  EventProxy proxy = loop.create_proxy();
  loop.set_menu_handler([proxy](std::string id) { forward_menu_event(proxy, std::move(id)); });
  Sender<Job> main_tx = spawn_job_worker(proxy);
  Sender<Job> disconnect_tx = spawn_job_worker(proxy);
  spawn_status_poller(main_tx);
  spawn_update_checker(proxy);

  UiState state;
  state.menu_bar = build_menu_bar();
  state.main_tx = std::move(main_tx);
  state.disconnect_tx = std::move(disconnect_tx);
  state.proxy = proxy;

  AppServices services{loop.platform(), notifier};
  return loop.run([&](LoopEvent event, ControlFlow &flow) { handle_event(services, state, std::move(event), flow); });
}

} // namespace tindrell::app
