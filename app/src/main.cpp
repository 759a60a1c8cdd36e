// tindrell.app: the production wiring of the menu-bar app on Linux.
#include <cstdio>

#include "core/app_main.hpp"
#include "core/command_runner.hpp"
#include "core/environment.hpp"
#include "core/osascript.hpp"
#include "platform/gtk/gtk_loop.hpp"

int main() {
  using namespace tindrell::app;
  auto loop = gtk::GtkEventLoop::create();
  if (!loop) {
    std::fprintf(stderr, "tindrell: cannot open the display\n");
    return 1;
  }
  static ProcessRunner runner; // outlives the detached alert and notification threads
  static ThreadNotifier notifier(runner);
  ProcessEnvironment env;
  return app_main(*loop, notifier, env);
}
