// The supervisor's longest pass while a latency sweep of many relays runs on
// a network that drops echo requests: every `ping` (the fake macOS tool, first
// on PATH) takes its whole 2 s time-out and answers nothing. Passes run once
// a second (the service runs one every 5 s) for the given number of seconds.
//
//   supervisor_sweep_bench [relays=700] [seconds=100]
//
// No packet leaves: the fake `ping` only sleeps.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fake_macos.hpp"
#include "main/probe.hpp"
#include "main/supervisor.hpp"
#include "tindrell/program_runner.hpp"

using namespace tindrell;
using namespace tindrell::daemon;
using Steady = std::chrono::steady_clock;

int main(int argc, char **argv) {
  const int relays = argc > 1 ? std::atoi(argv[1]) : 700;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 100;
  fakes::FakeMacos fake;
  fake.answer({"ping"}, "", "", 2);
  fake.delay({"ping"}, 2);
  char state_dir[] = "/tmp/supervisor-bench-XXXXXX";
  if (!::mkdtemp(state_dir)) return 1;
  ::setenv("TINDRELL_STATE_DIR", state_dir, 1);

  SystemProgramRunner runner;
  SystemClock clock;
  Services services{runner, clock, {}, {}, {}, {}, {}, {}};
  services.connect = [](DaemonState &, const std::optional<std::string> &) -> Result<void> { return fail("offline"); };
  services.probe = [&runner](const std::string &host) { return probe_latency(runner, host); };
  services.engine_stats = [](const std::string &) -> Result<tunnel::EngineStats> { return fail("none"); };
  services.engine_set = [](const std::string &, std::string_view) -> Result<void> { return fail("none"); };
  DaemonState state;
  state.relay_list.emplace();
  for (int i = 0; i < relays; ++i)
    state.relay_list->relays.push_back(api::Relay{"r" + std::to_string(i), "SE", "Sweden", "Malmo",
                                                  "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                                                  51820, "k", true});
  Daemon daemon(std::move(state), std::move(services));

  Steady::duration longest{};
  std::uint64_t longest_tick = 0;
  const auto end = Steady::now() + std::chrono::seconds(seconds);
  std::uint64_t tick = 0;
  while (Steady::now() < end) {
    ++tick;
    auto start = Steady::now();
    supervisor_pass(daemon, tick);
    auto took = Steady::now() - start;
    if (took > longest) longest = took, longest_tick = tick;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf("relays %d, %llu passes in %d s, longest pass %.3f s (tick %llu)\n", relays,
              static_cast<unsigned long long>(tick), seconds, std::chrono::duration<double>(longest).count(),
              static_cast<unsigned long long>(longest_tick));
  std::fflush(stdout);
  std::filesystem::remove_all(state_dir);
  // The sweep may still run: its pings only sleep.
  std::_Exit(0);
}
