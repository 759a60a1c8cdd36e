/*
 * Brings the service up to answering requests. daemon_main settles the stored state and the kill
 * switch first, moves state and services into one shared Daemon, starts the monitor and signal
 * threads, and only then opens the control socket. From there the calling thread just accepts, and
 * each connection runs serve_client on a detached thread holding its own reference to the Daemon.
 * Nothing joins these threads; the process ends through exit_now.
 */
#include "main/service.hpp"

#include <iostream>
#include <system_error>

#include "api/client.hpp"
#include "main/server.hpp"
#include "main/signal_watch.hpp"
#include "main/startup.hpp"
#include "main/state_file.hpp"
#include "main/supervisor.hpp"
#include "platform/control_socket.hpp"
#include "platform/stop_signals.hpp"
#include "tindrell/client.hpp"
#include "tindrell/product.hpp"
#include "tindrell/thread.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::daemon {

namespace {

// The service reads only variables that are valid UTF-8; any other counts as unset.
class Utf8Environment final : public Environment {
public:
  explicit Utf8Environment(const Environment &env) : env_(env) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto value = env_.get(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
  }

private:
  // Held by reference, so the wrapped environment must outlive this object.
  const Environment &env_;
};

bool spawn_detached(std::function<void()> body) {
  try {
    Thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error &) {
    return false;
  }
}

} // namespace

std::string control_plane_url(const Environment &env) {
  return Utf8Environment(env).get("TINDRELL_API").value_or(DEFAULT_BASE_URL);
}

// The descriptor sits in a shared_ptr because std::function needs a copyable closure; serve_client
// takes it over, so it closes when that call ends.
void accept_one(const std::shared_ptr<Daemon> &daemon, int listener) {
  auto connection = platform::accept_connection(listener);
  if (!connection) {
    daemon->services.clock.sleep(ACCEPT_RETRY_PAUSE);
    return;
  }
  // A connection whose thread cannot start is closed; the others go on.
  (void)spawn_detached([daemon, fd = std::make_shared<platform::UniqueFd>(std::move(*connection))] {
    serve_client(*daemon, std::move(*fd));
  });
}

void accept_loop(std::shared_ptr<Daemon> daemon, int listener) {
  for (;;)
    accept_one(daemon, listener);
}

void daemon_main(Services services, const Environment &process_env, Result<platform::StopSignals> signals) {
  platform::ignore_sigpipe();
  const Utf8Environment env(process_env);
  const std::string base_url = control_plane_url(env);
  std::cerr << "tindrell-daemon " << PRODUCT_VERSION << ", control plane " << base_url << std::endl;

  auto loaded = load_store(state_dir());
  auto api = api::build_api_client(base_url, env);
  // Uses services by reference, so it must run before the next line moves them away.
  DaemonState state = recover(services, std::move(loaded), std::move(api));
  auto daemon = std::make_shared<Daemon>(std::move(state), std::move(services));

  // Checked only after recover, so that even a start that fails here has first tried to restore or
  // lift the block.
  if (!signals) {
    std::cerr << "signal handler: " << signals.error() << std::endl;
    exit_now(1);
  }
  const std::string socket_file = socket_path(env);
  if (!spawn_detached([daemon] { monitor_loop(*daemon); }) ||
      !spawn_detached([daemon, stop = *signals, socket_file] { signal_watch(*daemon, stop, socket_file, exit_now); })) {
    std::cerr << "failed to spawn thread" << std::endl;
    exit_now(1);
  }

  // Bound last, so that the first client finds the state recovered and both threads started.
  auto listener = platform::bind_control_socket(socket_file);
  if (!listener) {
    std::cerr << "cannot listen on " << socket_file << ": " << listener.error() << std::endl;
    exit_now(1);
  }
  std::cerr << "tindrell-daemon listening on " << socket_file << std::endl;
  accept_loop(daemon, listener->get());
}

} // namespace tindrell::daemon
