// A fake network service for the desktop smoke tests: answers every request on
// the given socket with a disconnected status until it is killed. With
// --login LOG it starts logged out, appends each request line to LOG, and
// after a login answers with a connected tunnel. With --record LOG it stays
// logged in and appends each request line to LOG after the time it arrived
// (nanoseconds of the real-time clock, as `date +%s%N` writes them).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "fake_service.hpp"
#include "tindrell/messages.hpp"

int main(int argc, char **argv) {
  bool login_flow = argc == 4 && std::strcmp(argv[2], "--login") == 0;
  bool record = argc == 4 && std::strcmp(argv[2], "--record") == 0;
  if (argc != 2 && !login_flow && !record) {
    std::fprintf(stderr, "usage: fake_service_tool <socket> [--login|--record <request log>]\n");
    return 2;
  }
  tindrell::Status status;
  status.account = tindrell::Account{"4321", 12, true};
  status.version = "0.7.1";
  std::string answer = tindrell::encode_response(tindrell::Response::Status{status});

  tindrell::Status logged_out;
  logged_out.version = "0.7.1";
  tindrell::Status connected = status;
  connected.tunnel = tindrell::Tunnel::Connected{"se-sto-004", "Sweden", "Stockholm"};
  connected.countries = {{"SE", "Sweden", true, 18},
                         {"CH", "Switzerland", true, 31},
                         {"JP", "Japan", true, 242},
                         {"US", "United States", false, std::nullopt}};
  connected.kill_switch = true;
  connected.stats = tindrell::Stats{static_cast<std::uint64_t>(time(nullptr)) - 754, 48213594, 6120448};
  connected.quantum = true;
  std::mutex log_mutex;
  std::ofstream log;
  if (login_flow || record) log.open(argv[3], std::ios::app);
  std::atomic<bool> logged_in = false;

  tindrell::app::testing::FakeService service(argv[1], [&](const std::string &line) {
    if (log.is_open()) {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      std::lock_guard lock(log_mutex);
      if (record) log << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() << ' ';
      log << line << std::endl;
    }
    if (!login_flow) return answer;
    auto request = tindrell::parse_request(line);
    if (request && request->is<tindrell::Request::Login>()) logged_in = true;
    return tindrell::encode_response(tindrell::Response::Status{logged_in ? connected : logged_out});
  });
  if (!service.ok()) {
    std::fprintf(stderr, "fake_service_tool: cannot listen on %s\n", argv[1]);
    return 1;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
