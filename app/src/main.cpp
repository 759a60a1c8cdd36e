// tindrell.app: the production wiring of the menu-bar app on Linux.
#include <cstdio>

#include "core/app_main.hpp"
#include "core/app_system.hpp"
#include "core/environment.hpp"
#include "core/job_worker.hpp"
#include "core/osascript.hpp"
#include "core/quitting_runner.hpp"
#include "platform/gtk/gtk_loop.hpp"
#include "tindrell/program_runner.hpp"

int main() {
  using namespace tindrell::app;
  auto loop = gtk::GtkEventLoop::create();
  if (!loop) {
    std::fprintf(stderr, "tindrell: cannot open the display\n");
    return 1;
  }
  // Never destroyed: the detached worker, alert and notification threads may
  // still be using them while the process exits, after main has returned and
  // static objects are being torn down. The updater's programs are not ended
  // at quit, only those the app waits on.
  struct Wiring {
    tindrell::SystemProgramRunner programs;
    QuittingRunner runner{programs};
    ProcessEnvironment env;
    ThreadNotifier notifier{runner};
    MacSystem system{runner, env};
  };
  static Wiring *const wiring = new Wiring;
  AppSeams seams{wiring->programs, wiring->env, wiring->system,
                 production_worker_services(wiring->runner, wiring->programs, wiring->env),
                 [] { wiring->runner.end_all(); }};
  return app_main(*loop, wiring->notifier, seams);
}
