/*
 * Runs one exchange with the service and starts the detached threads that run jobs, poll the
 * status and look for updates. Polls travel as jobs through a Sender<Job>, while notices, menu
 * choices and found updates are posted through an EventProxy. An exchange yields a StatusUpdate on
 * failure too.
 */
#include "core/threads.hpp"

#include "core/constants.hpp"
#include "core/update_wiring.hpp"
#include "tindrell/client.hpp"
#include "tindrell/thread.hpp"
#include "update/check.hpp"

namespace tindrell::app {
StatusUpdate daemon_round_trip(const std::string &socket, const Request &request, const EventProxy &proxy) {
  bool user_initiated = request.is<Request::Connect>() || request.is<Request::Disconnect>();
  auto answer = exchange_request(socket, request);
  if (!answer) {
    bool unreadable = answer.error().kind == ExchangeFailure::Kind::unreadable;
    return StatusUpdate{std::move(answer).take_error().text, user_initiated, unreadable};
  }
  if (const auto *status = answer->get<Response::Status>()) return StatusUpdate{status->status, user_initiated};

  std::string message = answer->get<Response::Error>()->message;
  if (!request.is<Request::Status>()) proxy.post(AppEvent::Notice{message});
  // The error is already out as a notice unless the request was itself a status poll. Asking again
  // lets a refused connect report the current tunnel state; the error text is returned only if
  // this brings no status either.
  auto again = send_request(socket, Request::Status{});
  if (again) {
    if (const auto *status = again->get<Response::Status>()) return StatusUpdate{status->status, user_initiated};
  }
  return StatusUpdate{message, user_initiated};
}

Sender<Job> spawn_job_worker(EventProxy proxy, WorkerServices services) {
  auto [tx, rx] = make_channel<Job>();
  Thread(run_job_worker, std::move(rx), std::move(proxy), std::move(services)).detach();
  return std::move(tx);
}

void poll_status(Sender<Job> main_tx, const Sleep &sleep, PollGate &gate) {
  const Job poll = Job::Daemon{Request(Request::Status{})};
  for (;;) {
    if (gate.try_claim() && !main_tx.send(poll)) return;
    // A refused claim skips the send, so a lost worker must be noticed here too, or the loop would
    // run on while the gate stays claimed.
    if (!main_tx.connected()) return;
    sleep(STATUS_POLL_PERIOD);
  }
}

void spawn_status_poller(Sender<Job> main_tx, std::shared_ptr<PollGate> gate) {
  // The thread keeps its own share of the gate, since poll_status takes it only by reference.
  Thread([tx = std::move(main_tx), gate = std::move(gate)]() mutable {
    poll_status(std::move(tx), sleep_thread, *gate);
  }).detach();
}

void spawn_update_checker(EventProxy proxy, ProgramRunner &programs) {
  // The runner is held by reference and must outlive the detached thread.
  Thread([proxy = std::move(proxy), &programs] {
    check_for_update(UpdateContext{programs}, post_update_found(proxy), sleep_thread);
  }).detach();
}

void forward_menu_event(const EventProxy &proxy, std::string id) { proxy.post(AppEvent::Menu{std::move(id)}); }

} // namespace tindrell::app
