// tindrell-daemon: the production wiring of the network service, done once.
#include <memory>

#include "crypto/random.hpp"
#include "main/connect.hpp"
#include "main/connect_seams.hpp"
#include "main/key_rotation.hpp"
#include "main/probe.hpp"
#include "main/service.hpp"
#include "main/services.hpp"
#include "platform/engine.hpp"
#include "platform/engine_factory.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/stop_signals.hpp"
#include "tindrell/environment.hpp"
#include "tindrell/program_runner.hpp"
#include "tunnel/bring_up.hpp"
#include "tunnel/engine_config.hpp"

using namespace tindrell;
using namespace tindrell::daemon;

// Builds the parts in order of need, each from those before it, and hands the finished `Services`
// to `daemon_main`.
int main() {
  // First of all: threads started from here on (the engine factory's too)
  // inherit the blocked stop signals.
  auto signals = platform::StopSignals::block();

  // Static, so that the lambdas below can use these objects without capturing them, and so that
  // the references the objects hold to each other stay valid until the process exits.
  static SystemProgramRunner runner;
  static SystemClock clock;
  static ProcessEnvironment environment;
  static std::unique_ptr<platform::EngineFactory> engines = platform::make_platform_engine_factory(environment);
  // The same cancel flag goes to the tunnel system and to `connect_system` below, so one request
  // reaches both the bring-up and the rest of the connect.
  static tunnel::TunnelSystem tunnel_system{runner, *engines, clock, CANCEL_REQUESTED};
  static EngineBringUp bring_up(tunnel_system);
  static crypto::RandomSource &random = crypto::system_random();
  static RelayPqExchanger pq(random);
  // Apart from the log function it holds only references, so everything named here must be built
  // before it and outlive it.
  static ConnectSystem connect_system{clock, bring_up, pq, random, CANCEL_REQUESTED, log_to_stderr, runner};

  Services services{
      .runner = runner,
      .clock = clock,
      .connect = [](DaemonState &state,
                    const std::optional<std::string> &country) { return connect(state, country, connect_system); },
      .rotation = key_rotation(clock, random),
      .probe = [](const std::string &host) { return probe_latency(runner, host); },
      .engine_stats = [](const std::string &name) -> Result<tunnel::EngineStats> {
        // The engine is found by its name within the factory's socket directory, which is asked
        // for on each call.
        return tunnel::wg_get(engines->socket_dir(), name);
      },
      .engine_set = [](const std::string &name, std::string_view config) -> Result<void> {
        return tunnel::wg_set(engines->socket_dir(), name, config);
      },
      .peers = {.peer_uid = platform::peer_uid, .console_owner = [] { return platform::file_owner("/dev/console"); }},
      .end_engines = [] { engines->end_all(); },
  };
  // The signals object moves along with the services, so `main` keeps no hold on either.
  daemon_main(std::move(services), environment, std::move(signals));
}
