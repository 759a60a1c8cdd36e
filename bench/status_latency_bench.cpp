// How long a status, a disconnect and a setting change take while the service
// waits on something slow: the service's request handling in-process, with
// its real connect (fake bring-up, the real post-quantum exchanger and the
// real control-plane client), and the supervisor running passes beside it.
// The conditions:
//   pq         a classical tunnel whose supervisor retries the post-quantum
//              upgrade at every pass (a whole connect, under the lock), the
//              relay dribbling its answer (one byte every 50 ms) until the
//              exchange's time limit cuts it;
//   api        a user's connect after another against a control plane whose
//              account record (/me) never comes, cut at the client's
//              time-out; the supervisor's owed refresh meets it too, and as
//              both go through one HTTP client, which sends one request at a
//              time, a connect may wait out the refresh's time-out first;
//   engine     a connected tunnel whose engine is a real child process
//              serving the configuration protocol on a Unix socket in a
//              private folder, stopped with SIGSTOP: every query of the
//              supervisor and of the counter reads waits for the 5 s time-out;
//   neighbour  a user's connect after another whose bring-up probes the
//              engine's socket name (the engine factory's socket_in_use) while
//              another program's listener holds it: a child process that
//              listens there with its backlog full, stopped with SIGSTOP.
// Each condition runs for its three measurements:
//   status      statuses back to back, up to `statuses` or `seconds`;
//   disconnect  once the slow wait is under way (a new exchange accepted by
//               the relay, a new connect request sent, an engine query
//               waiting, a new probe made), a Disconnect through
//               handle_request, timed to its answer; then the wish is put
//               back under the lock (the tunnel and the connection wish as
//               they were; the connect loop sends the next request itself),
//               and again, up to `changes` or `change_seconds`;
//   set taken   the same with SetBlockAds, toggled each time, timed until
//               the published status shows the new value: the request has
//               the lock and the setting is in effect (a rebuild it starts
//               publishes it as it begins);
//   set answer  the same requests timed to their answer, which comes after
//               the rebuild of a standing (or coming) tunnel.
// Each line gives the count, p50, p99 and the longest in milliseconds. A
// measurement started inside its time budget runs to its end, so a slow one
// can overrun it by its own length.
//
//   status_latency_bench [statuses=2000] [seconds=40] [limit_s=15] [changes=30] [change_seconds=40]
//
// `limit_s` is the exchange's time limit and the control plane's time-out
// (15 s in the service). Only loopback and Unix sockets in a private folder
// are used: the relay and the control plane listen on 127.0.0.1.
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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/random.hpp"
#include "fake_control_plane.hpp"
#include "main/connect.hpp"
#include "main/connect_seams.hpp"
#include "main/server.hpp"
#include "main/supervisor.hpp"
#include "platform/unix_socket.hpp"
#include "stopped_peer.hpp"
#include "tindrell/testing/scripted_runner.hpp"
#include "tunnel/engine_config.hpp"

using namespace tindrell;
using namespace tindrell::daemon;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using tindrell::testing::FakeAnswer;
using tindrell::testing::FakeControlPlane;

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
        ++accepted;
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
  std::atomic<std::uint64_t> accepted{0}; // exchanges begun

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

constexpr const char *ENGINE_NAME = "utun10";

tunnel::LiveTunnel bench_tunnel(ProgramRunner &runner, bool quantum) {
  tunnel::LiveTunnel live(tunnel::TunnelRoutes(runner, ENGINE_NAME, "185.65.135.1", {"en0", "192.168.1.1"}));
  live.up_since = Steady::now();
  live.connected_since = 1'800'000'000;
  live.quantum = quantum;
  live.engine = tunnel::Engine{std::make_unique<RunningEngine>(), ENGINE_NAME, std::nullopt};
  return live;
}

// A disconnect or a rebuild of the run before took the tunnel: the next runs
// start from a connected one that is still wanted.
void put_back_connected(DaemonState &state, ProgramRunner &runner, bool quantum) {
  if (!state.live_tunnel) {
    state.live_tunnel.emplace(bench_tunnel(runner, quantum));
    state.tunnel = Tunnel::Connected{"se1", "Sweden", "Malmo"};
  }
  state.store.should_connect = true;
}

// Every tunnel comes up at once on the engine name; with `probe`, the engine
// factory's check of the socket name comes first, and a name in use fails
// the bring-up as the factory does.
class BenchBringUp final : public TunnelBringUp {
public:
  explicit BenchBringUp(ProgramRunner &runner, std::optional<std::string> probe = std::nullopt)
      : runner_(runner), probe_(std::move(probe)) {}
  tunnel::BringUpResult bring_up(const tunnel::TunnelParams &, std::string_view,
                                 const std::optional<crypto::SecretText> &preshared_key, bool,
                                 tunnel::Owners &) override {
    if (probe_ && platform::socket_in_use(*probe_)) {
      ++found_in_use;
      return tunnel::BringUpError{*probe_ + ": the socket is in use"};
    }
    return bench_tunnel(runner_, preshared_key.has_value());
  }
  std::atomic<std::uint64_t> found_in_use{0};

private:
  ProgramRunner &runner_;
  std::optional<std::string> probe_;
};

const std::string ACCOUNT = "1234567890123456";

std::string relays_json() {
  std::vector<std::uint8_t> key(32, 0x33);
  const std::string b64 = crypto::base64_encode(key);
  std::string out = R"({"relays":[)";
  for (const char *name : {"se1", "se2"}) {
    if (out.back() == '}') out += ",";
    out += R"({"name":")" + std::string(name) +
           R"(","country_code":"SE","country_name":"Sweden","city":"Malmo","host":")" + name +
           R"(.example","port":51820,"public_key":")" + b64 + R"(","online":true})";
  }
  return out + R"(],"dns":{"ipv4":"10.64.0.1","ipv6":"fc00::1"}})";
}

// A control plane that answers every call of a connect at once; with
// `slow_me`, the account record never comes (the client's time-out ends it).
std::unique_ptr<FakeControlPlane> control_plane(bool slow_me) {
  auto server = std::make_unique<FakeControlPlane>();
  server->script("/api/v1/auth", {FakeAnswer::json(200, R"({"access_token":"t1"})")});
  server->script("/api/v1/me", {slow_me ? FakeAnswer::never()
                                        : FakeAnswer::json(200, R"({"expires_at":"2035-01-31T00:00:00Z","active":true,)"
                                                                R"("devices":[{"id":"dev-1"}]})")});
  server->script("/api/v1/relays", {FakeAnswer::json(200, relays_json())});
  return server;
}

// Logged in, with a device whose key is not due, the kill switch off.
DaemonState logged_in(const FakeControlPlane &server, std::chrono::seconds limit) {
  DaemonState state;
  api::HttpSettings settings;
  settings.timeout = limit;
  state.api = api::build_api_client(server.base_url(), settings, [] { return std::chrono::system_clock::now(); });
  state.store.account_number = ACCOUNT;
  state.store.kill_switch = false;
  state.store.device = DeviceKey{"dev-1",
                                 std::string(64, 'a'),
                                 "10.139.1.2",
                                 "fc00::b:2",
                                 unix_seconds(std::chrono::system_clock::now()) - 1000,
                                 std::nullopt};
  return state;
}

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

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

void under_lock(Daemon &daemon, const std::function<void(DaemonState &)> &change) {
  auto guard = daemon.shared.lock();
  if (!guard) std::abort();
  change(**guard);
}

struct Limits {
  std::size_t statuses;
  std::chrono::seconds seconds;
  std::size_t changes;
  std::chrono::seconds change_seconds;
};

// One condition as the measurements see it.
struct Condition {
  const char *name;
  std::uint64_t tick = 1; // the supervisor's pass number
  // Puts the condition back, under the lock: before each supervisor pass
  // and after each measured request.
  std::function<void(DaemonState &)> rearm = [](DaemonState &) {};
  bool connect_requests = false; // a user's connect after another keeps it going
  // The slow wait is under way, begun after `mark` (a value of `begun`).
  std::function<bool(std::uint64_t mark)> waiting{};
  std::function<std::uint64_t()> begun = [] { return std::uint64_t{0}; };
  std::chrono::milliseconds settle{0}; // from its start until it waits
  // `begun` when the last measured request was sent: the next waits for a
  // slow wait begun after it.
  std::uint64_t mark = 0;
  // Ends whatever the slow wait waits on, so that the threads can be joined.
  std::function<void()> release = [] {};
};

// The condition kept going beside the measurements.
class Activity {
public:
  Activity(Daemon &daemon, const Condition &condition) : daemon_(daemon), condition_(condition) {
    threads_.emplace_back([this] {
      // A short pause between passes, so that a waiting request gets the
      // lock between two of them as it would between the service's ticks.
      while (!done_) {
        under_lock(daemon_, condition_.rearm);
        supervisor_pass(daemon_, condition_.tick);
        std::this_thread::sleep_for(100ms);
      }
      ++finished_;
    });
    if (condition.connect_requests)
      threads_.emplace_back([this] {
        while (!done_) {
          ++connects;
          (void)handle_request(daemon_, Request{Request::Connect{}});
          std::this_thread::sleep_for(10ms);
        }
        ++finished_;
      });
    std::this_thread::sleep_for(300ms); // under way
  }
  // The slow peers are released and disconnects sent (each cancels an
  // exchange) until every thread has seen the end.
  ~Activity() {
    done_ = true;
    condition_.release();
    while (finished_ < threads_.size()) {
      (void)handle_request(daemon_, Request{Request::Disconnect{}});
      std::this_thread::sleep_for(100ms);
    }
    for (auto &thread : threads_)
      thread.join();
  }
  std::atomic<std::uint64_t> connects{0};

private:
  Daemon &daemon_;
  const Condition &condition_;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> finished_{0};
  std::vector<std::thread> threads_;
};

Figures measure_statuses(Daemon &daemon, const Limits &limits) {
  std::vector<double> ms;
  const auto end = Steady::now() + limits.seconds;
  while (ms.size() < limits.statuses && Steady::now() < end) {
    auto start = Steady::now();
    Response answer = handle_request(daemon, Request{Request::Status{}});
    ms.push_back(ms_since(start));
    if (!answer.is<Response::Status>()) std::abort();
    std::this_thread::sleep_for(1ms);
  }
  return figures(std::move(ms));
}

// Each request once the slow wait is under way; the condition is put back
// after each.
// `taken`, when given, tells from the published status that the request has
// the lock and its change is in effect; its times go to `taken_ms`.
Figures measure_changes(Daemon &daemon, Condition &condition, const Limits &limits,
                        const std::function<Request(std::size_t)> &request,
                        const std::function<bool(const Status &, std::size_t)> &taken = {},
                        std::vector<double> *taken_ms = nullptr) {
  std::vector<double> ms;
  const auto end = Steady::now() + limits.change_seconds;
  while (ms.size() < limits.changes) {
    while (!condition.waiting(condition.mark) && Steady::now() < end)
      std::this_thread::sleep_for(2ms);
    if (Steady::now() >= end) break;
    std::this_thread::sleep_for(condition.settle);
    condition.mark = condition.begun();
    const std::size_t n = ms.size();
    std::atomic<bool> answered{false};
    auto start = Steady::now();
    std::thread watcher;
    if (taken)
      watcher = std::thread([&] {
        while (!answered) {
          auto status = daemon.shared.status();
          if (status && taken(*status, n)) {
            taken_ms->push_back(ms_since(start));
            return;
          }
          std::this_thread::sleep_for(200us);
        }
        taken_ms->push_back(ms_since(start));
      });
    Response answer = handle_request(daemon, request(n));
    ms.push_back(ms_since(start));
    answered = true;
    if (watcher.joinable()) watcher.join();
    if (auto *error = std::get_if<Response::Error>(&answer.value);
        error && error->message.find("poisoned") != std::string::npos)
      std::abort();
    under_lock(daemon, condition.rearm);
  }
  return figures(std::move(ms));
}

void print(const char *condition, const char *what, const Figures &f) {
  std::printf("%-9s %-10s count %5zu  p50 %9.3f ms  p99 %9.3f ms  max %9.3f ms\n", condition, what, f.count, f.p50,
              f.p99, f.max);
  std::fflush(stdout);
}

void run(Daemon &daemon, Condition &condition, const Limits &limits) {
  Activity activity(daemon, condition);
  if (condition.connect_requests && !condition.waiting) {
    condition.begun = [&activity] { return activity.connects.load(); };
    condition.waiting = [&activity](std::uint64_t mark) { return activity.connects.load() > mark; };
  }
  print(condition.name, "status", measure_statuses(daemon, limits));
  print(condition.name, "disconnect",
        measure_changes(daemon, condition, limits, [](std::size_t) { return Request{Request::Disconnect{}}; }));
  std::vector<double> taken;
  Figures answered = measure_changes(
      daemon, condition, limits, [](std::size_t i) { return Request{Request::SetBlockAds{i % 2 == 0}}; },
      [](const Status &status, std::size_t i) { return status.block_ads == (i % 2 == 0); }, &taken);
  print(condition.name, "set taken", figures(std::move(taken)));
  print(condition.name, "set answer", answered);
}

void quiet(const std::string &) {}

// A private folder under /tmp, removed with what it holds.
struct TempDir {
  explicit TempDir(const char *prefix) {
    std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(templ.data())) std::abort();
    path = templ;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

} // namespace

int main(int argc, char **argv) {
  auto arg = [&](int i, long fallback) { return argc > i ? std::strtol(argv[i], nullptr, 10) : fallback; };
  const Limits limits{static_cast<std::size_t>(arg(1, 2000)), std::chrono::seconds(arg(2, 40)),
                      static_cast<std::size_t>(arg(4, 30)), std::chrono::seconds(arg(5, 40))};
  const std::chrono::seconds limit(arg(3, 15));
  const TempDir state_dir("status-bench");
  ::setenv("TINDRELL_STATE_DIR", state_dir.path.c_str(), 1);
  // The engine socket folder: the stopped engine's, then the neighbour's.
  const TempDir socket_dir("status-bench-sockets");
  const std::string engine_socket = platform::engine_socket_path(socket_dir.path + "/", ENGINE_NAME);

  tindrell::testing::ScriptedRunner runner;
  runner.answer("route -n get -inet default", "interface: utun10\n");
  SystemClock clock;
  crypto::RandomSource &random = crypto::system_random();
  DribblingRelay relay;
  // Every condition's exchanger goes to the dribbling relay on loopback.
  RelayPqExchanger pq(random, PqExchangeOptions{.destination = {"127.0.0.1", relay.port()},
                                                .connect_timeout = 2s,
                                                .io_timeout = 5s,
                                                .time_limit = limit,
                                                .stop = {}});
  auto services = [&](ConnectSystem &system) {
    Services s{runner, clock, {}, {}, {}, {}, {}, {}};
    s.connect = [&system](DaemonState &state, const std::optional<std::string> &country) {
      return connect(state, country, system);
    };
    s.probe = [](const std::string &) { return std::optional<LatencySample>{}; };
    s.engine_stats = [](const auto &) -> Result<tunnel::EngineStats> { return tunnel::EngineStats{}; };
    s.engine_set = [](const std::string &, std::string_view) -> Result<void> { return {}; };
    return s;
  };
  auto later = [] { return Steady::now() + 1h; };

  { // The supervisor's post-quantum retry of a classical tunnel, at every pass.
    auto server = control_plane(false);
    BenchBringUp bring_up(runner);
    ConnectSystem system{clock, bring_up, pq, random, CANCEL_REQUESTED, quiet, runner};
    DaemonState state = logged_in(*server, limit);
    Daemon daemon(std::move(state), services(system));
    Condition pq_retry{.name = "pq"};
    pq_retry.rearm = [&](DaemonState &s) {
      put_back_connected(s, runner, false);
      s.pq_retry_after.reset();
    };
    pq_retry.begun = [&] { return relay.accepted.load(); };
    pq_retry.waiting = [&](std::uint64_t mark) { return relay.accepted.load() > mark; };
    pq_retry.settle = 100ms;
    run(daemon, pq_retry, limits);
    std::printf("pq: %llu exchanges reached the relay\n", static_cast<unsigned long long>(relay.accepted.load()));
  }

  { // A user's connect after another, each waiting on the account record.
    auto server = control_plane(true);
    BenchBringUp bring_up(runner);
    ConnectSystem system{clock, bring_up, pq, random, CANCEL_REQUESTED, quiet, runner};
    DaemonState state = logged_in(*server, limit);
    state.pq_retry_after = later();
    Daemon daemon(std::move(state), services(system));
    Condition api{.name = "api", .tick = REFRESH_CATCH_UP_EVERY, .connect_requests = true};
    api.rearm = [&](DaemonState &s) { s.pq_retry_after = later(); };
    api.settle = 300ms;
    // Gone, its hanging answers end at once.
    api.release = [&] { server.reset(); };
    run(daemon, api, limits);
  }

  { // A stopped engine: a real process that took the socket's requests until stopped.
    auto server = control_plane(false);
    auto engine = bench::StoppedPeer::engine_at(engine_socket);
    if (!engine) {
      std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
      return 1;
    }
    const std::string dir = socket_dir.path + "/";
    if (auto answered = tunnel::wg_get(dir, ENGINE_NAME); !answered) {
      std::fprintf(stderr, "engine before it stops: %s\n", answered.error().c_str());
      return 1;
    }
    if (auto stopped = engine->stop(); !stopped) {
      std::fprintf(stderr, "engine: %s\n", stopped.error().c_str());
      return 1;
    }
    BenchBringUp bring_up(runner);
    ConnectSystem system{clock, bring_up, pq, random, CANCEL_REQUESTED, quiet, runner};
    std::atomic<std::uint64_t> queries{0};
    std::atomic<int> waiting{0};
    std::atomic<std::uint64_t> timed_out{0};
    Services s = services(system);
    s.engine_stats = [&, dir](const std::string &name) {
      ++queries;
      ++waiting;
      const auto start = Steady::now();
      auto stats = tunnel::wg_get(dir, name);
      if (!stats && Steady::now() - start >= tunnel::ENGINE_SOCKET_TIMEOUT) ++timed_out;
      --waiting;
      return stats;
    };
    DaemonState state = logged_in(*server, limit);
    state.pq_retry_after = later();
    Daemon daemon(std::move(state), std::move(s));
    Condition stopped{.name = "engine"};
    stopped.rearm = [&](DaemonState &st) {
      put_back_connected(st, runner, true);
      st.pq_retry_after = later();
    };
    stopped.begun = [&] { return queries.load(); };
    stopped.waiting = [&](std::uint64_t) { return waiting.load() > 0; };
    stopped.release = [&] { engine->end(); };
    run(daemon, stopped, limits);
    std::printf("engine: %llu queries, %llu waited out the time-out\n", static_cast<unsigned long long>(queries.load()),
                static_cast<unsigned long long>(timed_out.load()));
  }

  { // A stopped neighbour holds the engine's socket name; every connect probes it.
    auto server = control_plane(false);
    auto neighbour = bench::StoppedPeer::full_listener_at(engine_socket);
    if (!neighbour) {
      std::fprintf(stderr, "neighbour: %s\n", neighbour.error().c_str());
      return 1;
    }
    if (auto stopped = neighbour->stop(); !stopped) {
      std::fprintf(stderr, "neighbour: %s\n", stopped.error().c_str());
      return 1;
    }
    BenchBringUp bring_up(runner, engine_socket);
    ConnectSystem system{clock, bring_up, pq, random, CANCEL_REQUESTED, quiet, runner};
    DaemonState state = logged_in(*server, limit);
    state.pq_retry_after = later();
    Daemon daemon(std::move(state), services(system));
    Condition held{.name = "neighbour", .connect_requests = true};
    held.rearm = [&](DaemonState &s) { s.pq_retry_after = later(); };
    held.release = [&] { neighbour->end(); };
    run(daemon, held, limits);
    std::printf("neighbour: %llu probes found the name in use\n",
                static_cast<unsigned long long>(bring_up.found_in_use.load()));
  }
}
