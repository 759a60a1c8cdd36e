// tindrell-daemon: the production wiring of the network service, done once.
#include <memory>

#include "crypto/random.hpp"
#include "main/connect.hpp"
#include "main/connect_seams.hpp"
#include "main/probe.hpp"
#include "main/service.hpp"
#include "main/services.hpp"
#include "platform/engine.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/stop_signals.hpp"
#include "platform/wireguard_go_engine.hpp"
#include "tunnel/engine_config.hpp"
#include "tunnel/spawn_runner.hpp"
#include "tunnel/tunnel_clock.hpp"

using namespace tindrell;
using namespace tindrell::daemon;

int main() {
  // First of all: threads started from here on (the engine factory's too)
  // inherit the blocked stop signals.
  auto signals = platform::StopSignals::block();
  static tunnel::SpawnRunner runner;
  static SystemServiceClock clock;
  static std::unique_ptr<platform::EngineFactory> engines = platform::make_wireguard_go_factory();

  Services services{
      .runner = runner,
      .clock = clock,
      .connect = [](DaemonState &state, const std::optional<std::string> &country) -> Result<void> {
        static tunnel::SystemTunnelClock tunnel_clock;
        static tunnel::TunnelSystem tunnel_system{runner, *engines, tunnel_clock, CANCEL_REQUESTED};
        static EngineBringUp bring_up(tunnel_system);
        static RelayPqExchanger pq(crypto::system_random());
        ConnectSystem system{clock, bring_up, pq, crypto::system_random(), CANCEL_REQUESTED, log_to_stderr};
        return daemon::connect(state, country, system);
      },
      .rotation = {},
      .probe = [](const std::string &host) { return probe_latency(runner, host); },
      .engine_stats = [](const tunnel::LiveTunnel &live) -> Result<tunnel::EngineStats> {
        auto name = tunnel::engine_name(live);
        if (!name) return std::move(name).take_error();
        return tunnel::wg_get(engines->socket_dir(), *name);
      },
      .engine_set = [](const tunnel::LiveTunnel &live, const std::string &config) -> Result<void> {
        auto name = tunnel::engine_name(live);
        if (!name) return std::move(name).take_error();
        return tunnel::wg_set(engines->socket_dir(), *name, config);
      },
      .peers = {.peer_uid = platform::peer_uid, .console_owner = [] { return platform::file_owner("/dev/console"); }},
  };
  daemon_main(std::move(services), std::move(signals));
}
