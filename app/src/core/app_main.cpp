/*
 * Wires the app's worker threads to the main thread's state and runs the event loop until it
 * quits. Two job workers start from the same seams but have queues of their own, so a job that
 * blocks one does not hold up the other. The main worker also serves the status poller, and what
 * the workers find out comes back to the loop as events posted through the proxy.
 */
#include "core/app_main.hpp"

#include "core/bundle.hpp"
#include "core/handle_event.hpp"
#include "core/login_item.hpp"
#include "core/threads.hpp"
#include "core/tray_menu.hpp"
#include "core/ui_state.hpp"

namespace tindrell::app {

int app_main(EventLoop &loop, Notifier &notifier, AppSeams &seams) {
  loop.launch_as_accessory();
  remove_legacy_login_item(seams.env);
  EventProxy proxy = loop.create_proxy();
  loop.set_menu_handler([proxy](std::string id) { forward_menu_event(proxy, std::move(id)); });
  auto gate = std::make_shared<PollGate>();
  WorkerServices main_services = seams.workers;
  main_services.poll_gate = gate;
  WorkerServices disconnect_services = seams.workers;
  // This worker must not release the poller's gate, because run_job releases whatever gate it
  // holds after a status request.
  disconnect_services.poll_gate = nullptr;
  Sender<Job> main_tx = spawn_job_worker(proxy, std::move(main_services));
  Sender<Job> disconnect_tx = spawn_job_worker(proxy, std::move(disconnect_services));
  // Has to come before main_tx is moved into the state below: a moved-from sender is empty and its
  // send returns false.
  spawn_status_poller(main_tx, gate);
  spawn_update_checker(proxy, seams.programs);

  UiState state;
  state.menu_bar = build_menu_bar();
  state.main_tx = std::move(main_tx);
  state.disconnect_tx = std::move(disconnect_tx);
  state.proxy = proxy;
  state.system = &seams.system;

  AppSystem &system = seams.system;
  AppServices services{loop.platform(), notifier, [&system] {
                         return ViewFacts{system.login_item_enabled(), system.is_service_installed()};
                       }};
  int status =
      loop.run([&](LoopEvent event, ControlFlow &flow) { handle_event(services, state, std::move(event), flow); });
  seams.end_prompts();
  return status;
}

} // namespace tindrell::app
