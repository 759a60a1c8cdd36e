// The app's background threads and how they report back. Every thread is
// detached; each owns its channel ends and its clone of the proxy, and ends
// when its partner has gone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/event_proxy.hpp"
#include "core/events.hpp"
#include "core/job_worker.hpp"
#include "core/poll_gate.hpp"
#include "tindrell/program_runner.hpp"

namespace tindrell::app {

// One exchange with the service at `socket` and what the main thread is to
// learn of it.
StatusUpdate daemon_round_trip(const std::string &socket, const Request &request, const EventProxy &proxy);

// Starts a worker thread and returns the sending end of its channel.
Sender<Job> spawn_job_worker(EventProxy proxy, WorkerServices services);

// Queues a status request at once and then every period, until the worker
// is gone. Never waits for an answer, and skips its turn while the last poll
// is still waiting or running.
void poll_status(Sender<Job> main_tx, const Sleep &sleep, PollGate &gate);
void spawn_status_poller(Sender<Job> main_tx, std::shared_ptr<PollGate> gate);

// The signed manifest check at start and every six hours, until the event
// loop has gone.
void spawn_update_checker(EventProxy proxy, ProgramRunner &programs);

// A menu item the user chose, posted to the main thread; a failed post is ignored.
void forward_menu_event(const EventProxy &proxy, std::string id);

} // namespace tindrell::app
