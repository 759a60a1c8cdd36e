// The app's background threads and how they report back. Every thread is
// detached; each owns its channel ends and its clone of the proxy, and ends
// when its partner has gone.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/channel.hpp"
#include "core/event_proxy.hpp"
#include "core/events.hpp"

namespace tindrell::app {

using Sleep = std::function<void(std::chrono::seconds)>;

// Takes jobs one at a time until every sender is gone.
void run_job_worker(Receiver<Job> jobs, EventProxy proxy);

// One exchange with the service and what the main thread is to learn of it.
StatusUpdate daemon_round_trip(const Request &request, const EventProxy &proxy);

// Starts a worker thread and returns the sending end of its channel.
Sender<Job> spawn_job_worker(EventProxy proxy);

// Queues a status request at once and then every period, until the worker
// is gone. Never waits for an answer.
void poll_status(Sender<Job> main_tx, const Sleep &sleep);
void spawn_status_poller(Sender<Job> main_tx);

// The update checker's body; the signed manifest check plugs in here.
void check_for_update(EventProxy proxy);
void spawn_update_checker(EventProxy proxy);

// A menu item the user chose, posted to the main thread; a failed post is ignored.
void forward_menu_event(const EventProxy &proxy, std::string id);

} // namespace tindrell::app
