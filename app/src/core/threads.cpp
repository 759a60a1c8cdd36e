#include "core/threads.hpp"

#include <thread>

#include "core/constants.hpp"
#include "tindrell/client.hpp"

namespace tindrell::app {

StatusUpdate daemon_round_trip(const Request &request, const EventProxy &proxy) {
  bool user_initiated = request.is<Request::Connect>() || request.is<Request::Disconnect>();
  auto answer = send_request(request);
  if (!answer) return StatusUpdate{answer.error(), user_initiated};
  if (const auto *status = answer->get<Response::Status>()) return StatusUpdate{status->status, user_initiated};

  std::string message = answer->get<Response::Error>()->message;
  if (!request.is<Request::Status>()) proxy.post(AppEvent::Notice{message});
  auto again = send_request(Request::Status{});
  if (again) {
    if (const auto *status = again->get<Response::Status>()) return StatusUpdate{status->status, user_initiated};
  }
  return StatusUpdate{message, user_initiated};
}

// Only the exchanges with the service are carried out so far; the dialogs and
// administrator actions join them with the privileged-action work.
void run_job_worker(Receiver<Job> jobs, EventProxy proxy) {
  while (auto job = jobs.recv()) {
    if (const auto *daemon = job->get<Job::Daemon>()) proxy.post(daemon_round_trip(daemon->request, proxy));
  }
}

Sender<Job> spawn_job_worker(EventProxy proxy) {
  auto [tx, rx] = make_channel<Job>();
  std::thread(run_job_worker, std::move(rx), std::move(proxy)).detach();
  return std::move(tx);
}

void poll_status(Sender<Job> main_tx, const Sleep &sleep) {
  const Job poll = Job::Daemon{Request(Request::Status{})};
  while (main_tx.send(poll))
    sleep(STATUS_POLL_PERIOD);
}

void spawn_status_poller(Sender<Job> main_tx) {
  std::thread([tx = std::move(main_tx)]() mutable {
    poll_status(std::move(tx), [](std::chrono::seconds period) { std::this_thread::sleep_for(period); });
  }).detach();
}

void check_for_update(EventProxy) {}

void spawn_update_checker(EventProxy proxy) { std::thread(check_for_update, std::move(proxy)).detach(); }

void forward_menu_event(const EventProxy &proxy, std::string id) { proxy.post(AppEvent::Menu{std::move(id)}); }

} // namespace tindrell::app
