// The body of the two job-worker threads: jobs taken one at a time, in order,
// each carried through before the next.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/environment.hpp"
#include "core/event_proxy.hpp"
#include "core/events.hpp"
#include "core/poll_gate.hpp"
#include "tindrell/program_runner.hpp"

namespace tindrell::app {

// What a worker works through; the app's main fills it with the real ones.
struct WorkerServices {
  ProgramRunner &runner;  // osascript for dialogs and administrator scripts
  const Environment &env; // the login item's home folder
  Sleep sleep;
  std::function<std::optional<std::string>(std::string_view name)> resource_path;
  std::function<std::optional<std::string>()> app_bundle_path;
  std::function<void(int status)> exit_process;
  std::function<void(const UpdateInfo &, const EventProxy &)> install_update;
  // Released after each status request taken off the channel; none on the
  // disconnect worker.
  std::shared_ptr<PollGate> poll_gate;
};

// The real seams: the running bundle, std::exit, sleeps of the thread, and
// the updater with its own program runner.
WorkerServices production_worker_services(ProgramRunner &runner, ProgramRunner &programs, const Environment &env);

// Takes jobs until every sender is gone. A completed uninstall or update
// ends the process instead.
void run_job_worker(Receiver<Job> jobs, EventProxy proxy, WorkerServices services);

// One job.
void run_job(const Job &job, const EventProxy &proxy, WorkerServices &services);

} // namespace tindrell::app
