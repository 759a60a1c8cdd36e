// How long a status takes while the service waits on something slow: the
// service's request handling in-process, a client asking for statuses back
// to back, and the supervisor running passes beside it, each pass caught in
// one of:
//   pq      a post-quantum retry whose relay dribbles its answer (one byte
//           every 50 ms), cut at the exchange's time limit;
//   api     an owed refresh against a control plane that answers only after
//           30 s, cut at the client's time-out;
//   engine  an engine that does not answer (stopped): each query waits for
//           the 5 s time-out of the configuration exchange.
// Prints p50, p99 and the longest status for each, over up to `statuses`
// statuses or `seconds` per condition, whichever ends first.
//
//   status_latency_bench [statuses=2000] [seconds=40] [limit_s=15]
//
// `limit_s` is the exchange's time limit and the control plane's time-out
// (15 s in the service). Only loopback is used: the relay and the control
// plane listen on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crypto/random.hpp"
#include "fake_control_plane.hpp"
#include "main/connect_seams.hpp"
#include "main/server.hpp"
#include "main/supervisor.hpp"
#include "tindrell/testing/scripted_runner.hpp"

using namespace tindrell;
using namespace tindrell::daemon;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Accepts on 127.0.0.1 and sends each peer one byte every 50 ms, never the
// whole answer.
class DribblingRelay {
public:
  DribblingRelay() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(fd_, 16) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) continue;
        peers_.emplace_back([peer, this] {
          char byte = 'K';
          while (!stop_ && ::send(peer, &byte, 1, MSG_NOSIGNAL) == 1)
            std::this_thread::sleep_for(50ms);
          ::close(peer);
        });
      }
    });
  }
  ~DribblingRelay() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto &peer : peers_)
      peer.join();
  }
  std::uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> peers_; // only the accepting thread adds, and it has ended before they are joined
};

class RunningEngine final : public platform::Engine {
public:
  const std::string &name() const override { return name_; }
  std::string name_ = "utun10";
};

struct Figures {
  std::size_t count = 0;
  double p50 = 0, p99 = 0, max = 0; // milliseconds
};

Figures figures(std::vector<double> ms) {
  Figures f;
  f.count = ms.size();
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  return f;
}

tunnel::LiveTunnel classical_tunnel(ProgramRunner &runner) {
  tunnel::LiveTunnel live(tunnel::TunnelRoutes(runner, "utun10", "185.65.135.1", {"en0", "192.168.1.1"}));
  live.up_since = Steady::now();
  live.connected_since = 1'800'000'000;
  return live;
}

// Statuses back to back while the supervisor's passes run beside them.
Figures measure(Daemon &daemon, std::uint64_t tick, std::size_t statuses, std::chrono::seconds budget) {
  std::atomic<bool> done{false};
  std::thread supervisor([&] {
    // A short pause between passes, so that a waiting status gets the lock
    // between two of them as it would between the service's 5 s ticks.
    while (!done) {
      supervisor_pass(daemon, tick);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(200ms); // the first pass is under way
  std::vector<double> ms;
  const auto end = Steady::now() + budget;
  while (ms.size() < statuses && Steady::now() < end) {
    auto start = Steady::now();
    Response answer = handle_request(daemon, Request{Request::Status{}});
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    if (!answer.is<Response::Status>()) std::abort();
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  supervisor.join();
  return figures(std::move(ms));
}

void print(const char *name, const Figures &f) {
  std::printf("%-8s statuses %5zu  p50 %9.3f ms  p99 %9.3f ms  max %9.3f ms\n", name, f.count, f.p50, f.p99, f.max);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  const std::size_t statuses = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const std::chrono::seconds budget(argc > 2 ? std::atoi(argv[2]) : 40);
  const std::chrono::seconds limit(argc > 3 ? std::atoi(argv[3]) : 15);
  char state_dir[] = "/tmp/status-bench-XXXXXX";
  if (!::mkdtemp(state_dir)) return 1;
  ::setenv("TINDRELL_STATE_DIR", state_dir, 1);

  tindrell::testing::ScriptedRunner runner;
  runner.answer("route -n get -inet default", "interface: utun10\n");
  SystemClock clock;
  auto base = [&] {
    Services s{runner, clock, {}, {}, {}, {}, {}, {}};
    s.connect = [](DaemonState &, const std::optional<std::string> &) -> Result<void> { return fail("offline"); };
    s.probe = [](const std::string &) { return std::optional<LatencySample>{}; };
    s.engine_stats = [](const auto &) -> Result<tunnel::EngineStats> { return tunnel::EngineStats{}; };
    s.engine_set = [](const std::string &, std::string_view) -> Result<void> { return {}; };
    return s;
  };

  { // A classical tunnel retries its upgrade at every pass; the relay dribbles.
    DribblingRelay relay;
    crypto::RandomSource &random = crypto::system_random();
    RelayPqExchanger pq(random, PqExchangeOptions{.destination = {"127.0.0.1", relay.port()},
                                                  .connect_timeout = 2s,
                                                  .io_timeout = 5s,
                                                  .time_limit = limit,
                                                  .cancel = &CANCEL_REQUESTED});
    Services s = base();
    s.connect = [&](DaemonState &state, const std::optional<std::string> &) -> Result<void> {
      state.tunnel = Tunnel::Connecting{};
      auto keys = pq.exchange();
      state.live_tunnel.emplace(classical_tunnel(runner));
      state.live_tunnel->quantum = keys.ok();
      state.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
      return {};
    };
    DaemonState state;
    state.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
    state.live_tunnel.emplace(classical_tunnel(runner));
    Daemon daemon(std::move(state), std::move(s));
    print("pq", measure(daemon, 1, statuses, budget));
  }

  { // An owed refresh, at every pass, against a control plane that answers after 30 s.
    tindrell::testing::FakeControlPlane server;
    server.script("/api/v1/auth", {tindrell::testing::FakeAnswer::never()});
    api::HttpSettings settings;
    settings.timeout = limit;
    DaemonState state;
    state.api = api::build_api_client(server.base_url(), settings, [] { return std::chrono::system_clock::now(); });
    state.store.account_number = "1234567890123456";
    Daemon daemon(std::move(state), base());
    print("api", measure(daemon, REFRESH_CATCH_UP_EVERY, statuses, budget));
  }

  { // A stopped engine: its socket takes the request and never answers.
    Services s = base();
    s.engine_stats = [](const auto &) -> Result<tunnel::EngineStats> {
      std::this_thread::sleep_for(5s);
      return fail("no answer from wireguard device");
    };
    DaemonState state;
    state.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
    state.live_tunnel.emplace(classical_tunnel(runner));
    state.live_tunnel->quantum = true;
    state.live_tunnel->engine = tunnel::Engine{std::make_unique<RunningEngine>(), "utun10", std::nullopt};
    state.pq_retry_after = Steady::now() + 1h;
    Daemon daemon(std::move(state), std::move(s));
    print("engine", measure(daemon, 1, statuses, budget));
  }
  std::filesystem::remove_all(state_dir);
}
