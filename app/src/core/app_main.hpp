// Start-up: the threads, the state, and the event loop.
#pragma once

#include <functional>

#include "core/app_system.hpp"
#include "core/environment.hpp"
#include "core/event_loop.hpp"
#include "core/job_worker.hpp"
#include "core/platform.hpp"
#include "tindrell/program_runner.hpp"

namespace tindrell::app {

// The seams the app's threads work through; main fills them once.
struct AppSeams {
  ProgramRunner &programs;
  const Environment &env;
  AppSystem &system;
  // The workers' seams; each worker gets a copy (the main one with the poll gate).
  WorkerServices workers;
  // Called once the loop has ended, before app_main returns: ends the
  // dialogs and prompts the workers still have open.
  std::function<void()> end_prompts = [] {};
};

// Runs the app on `loop` until it quits; returns the exit status.
int app_main(EventLoop &loop, Notifier &notifier, AppSeams &seams);

} // namespace tindrell::app
