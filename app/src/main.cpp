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
  // Static: the detached worker, alert and notification threads outlive main's frame.
  // The updater's programs are not ended at quit, only those the app waits on.
  static tindrell::SystemProgramRunner programs;
  static QuittingRunner runner(programs);
  static ProcessEnvironment env;
  static ThreadNotifier notifier(runner);
  static MacSystem system(runner, env);
  AppSeams seams{programs, env, system, production_worker_services(runner, programs, env), [] { runner.end_all(); }};
  return app_main(*loop, notifier, seams);
}
