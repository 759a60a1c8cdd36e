#include "main/signal_watch.hpp"

#include <unistd.h>

#include <cstdio>

#include "main/lifecycle.hpp"

namespace tindrell::daemon {

void signal_watch(Daemon &daemon, const platform::StopSignals &signals, const std::string &socket_file,
                  const std::function<void(int status)> &exit_process) {
  (void)signals.wait();
  auto held = shutdown(daemon.shared, daemon.services.runner);
  if (daemon.services.end_engines) daemon.services.end_engines();
  ::unlink(socket_file.c_str());
  exit_process(0);
}

void exit_now(int status) {
  std::fflush(nullptr);
  // No static destructors while the connection threads and the supervisor
  // still run.
  ::_exit(status);
}

} // namespace tindrell::daemon
