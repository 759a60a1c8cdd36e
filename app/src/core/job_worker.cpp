/*
 * Carries out jobs one at a time on a worker thread and reports to the main thread by posting
 * events. run_job_worker takes jobs from the queue and run_job picks the function for each. Jobs
 * that change the service run an administrator script first; after an install, restart or restore
 * they then request the status, so the app learns the new state even if the script failed. A job
 * that waits on a dialog holds up the jobs queued behind it.
 */
#include "core/job_worker.hpp"

#include <cstdlib>

#include "core/bundle.hpp"
#include "core/login_item.hpp"
#include "core/osascript.hpp"
#include "core/privileged.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/update_wiring.hpp"
#include "tindrell/client.hpp"
#include "tindrell/utf8.hpp"
#include "update/admin_script.hpp"
#include "update/install.hpp"

namespace tindrell::app {
namespace {

constexpr std::chrono::seconds PAUSE_AFTER_INSTALL{1};
constexpr std::chrono::seconds PAUSE_AFTER_RESTART{2};

template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

void round_trip(const WorkerServices &services, const Request &request, const EventProxy &proxy) {
  proxy.post(daemon_round_trip(socket_path(services.env), request, proxy));
}

Result<void> admin(WorkerServices &services, std::string_view script) {
  return run_admin_script(script, app_bridge(services.runner));
}

void login_prompt(const EventProxy &proxy, WorkerServices &services) {
  auto answer = run_osascript(services.runner, account_prompt_script());
  // A failed prompt or an empty answer ends the job quietly: no request is sent and no event
  // posted.
  if (!answer || answer->empty()) return;
  round_trip(services, Request::Login{*answer}, proxy);
}

void install(const EventProxy &proxy, WorkerServices &services) {
  if (auto script = services.resource_path(INSTALL_RESOURCE)) {
    if (auto r = admin(services, bash_command(lossy_utf8(*script))); r) {
      // The login item is switched on only once the script has succeeded, so a cancelled or failed
      // install leaves it as it was.
      set_login_item(services.env, true, services.app_bundle_path());
    } else {
      proxy.post(AppEvent::Notice{r.error()});
    }
  } else {
    proxy.post(AppEvent::Notice{"Installer not found. Reinstall " + std::string(BRAND) + "."});
  }
  // Reached on failure as well. The pause comes before the request because a service that was only
  // just installed may not answer yet.
  services.sleep(PAUSE_AFTER_INSTALL);
  round_trip(services, Request::Status{}, proxy);
}

void restart_service(const EventProxy &proxy, WorkerServices &services) {
  if (auto r = admin(services, restart_command()); !r) proxy.post(AppEvent::Notice{r.error()});
  services.sleep(PAUSE_AFTER_RESTART);
  round_trip(services, Request::Status{}, proxy);
}

void restore_internet(const EventProxy &proxy, WorkerServices &services) {
  if (auto r = admin(services, restore_command()); !r) proxy.post(AppEvent::Notice{r.error()});
  round_trip(services, Request::Status{}, proxy);
}

void logout(const EventProxy &proxy, WorkerServices &services) {
  // Without a confirmation nothing is sent or posted, and the user stays logged in.
  if (!confirm_dialog(services.runner, logout_question(), "Log out")) return;
  round_trip(services, Request::Logout{}, proxy);
}

// The uninstall script logs out itself while the service still runs: after
// the script no service is left to ask, and a cancelled password prompt must
// leave the user logged in.
void uninstall(WorkerServices &services) {
  if (!confirm_dialog(services.runner, uninstall_question(), "Uninstall")) return;
  auto script = services.resource_path(UNINSTALL_RESOURCE);
  if (!script) {
    show_alert(services.runner, "Uninstaller not found.");
    return;
  }
  auto done = run_admin_script_output(uninstall_command(lossy_utf8(*script)), app_bridge(services.runner));
  if (!done) {
    show_alert(services.runner, done.error());
    return;
  }
  // The mark does not stop the uninstall: the script has already succeeded, so the user is told
  // and the remaining steps go on.
  if (done->find(UNINSTALL_NO_LOGOUT_MARK) != std::string::npos)
    show_alert(services.runner, uninstall_without_logout_notice());
  // Looked up once, before the bundle is moved to the trash, because both steps below need it. If
  // none is found, the trash step is skipped and the app still exits.
  auto bundle = services.app_bundle_path();
  set_login_item(services.env, false, bundle);
  if (bundle) (void)run_osascript(services.runner, trash_script(lossy_utf8(*bundle)));
  // Only a completed uninstall gets this far; each earlier return leaves the app running.
  services.exit_process(0);
}

} // namespace

// The result keeps references to both runners and the environment, in its members or its lambdas,
// so all three must outlive every worker that holds a copy. The gate starts out null, and app_main
// sets it for the main worker alone.
WorkerServices production_worker_services(ProgramRunner &runner, ProgramRunner &programs, const Environment &env) {
  return WorkerServices{
      runner,
      env,
      sleep_thread,
      [](std::string_view name) { return resource_path(name); },
      [] { return app_bundle_path(); },
      [](int status) { std::exit(status); },
      [&programs, &runner, &env](const UpdateInfo &info, const EventProxy &proxy) {
        (void)install_update(info, UpdateContext{programs}, install_hooks(proxy, runner, env));
      },
      nullptr,
  };
}

void run_job(const Job &job, const EventProxy &proxy, WorkerServices &services) {
  std::visit(Overload{
                 [&](const Job::Daemon &daemon) {
                   round_trip(services, daemon.request, proxy);
                   // Released only after the round trip has ended, and only for a status request
                   // queued as a job. The status requests that install, restart and restore make
                   // themselves do not pass through here and leave the gate alone.
                   if (services.poll_gate && daemon.request.is<Request::Status>()) services.poll_gate->release();
                 },
                 [&](const Job::LoginPrompt &) { login_prompt(proxy, services); },
                 [&](const Job::Install &) { install(proxy, services); },
                 [&](const Job::RestartService &) { restart_service(proxy, services); },
                 [&](const Job::RestoreInternet &) { restore_internet(proxy, services); },
                 [&](const Job::Update &update) { services.install_update(update.info, proxy); },
                 [&](const Job::Uninstall &) { uninstall(services); },
                 [&](const Job::Logout &) { logout(proxy, services); },
             },
             job.value);
}

void run_job_worker(Receiver<Job> jobs, EventProxy proxy, WorkerServices services) {
  // Blocks while the queue is empty. Once every sender is gone, the jobs still queued are run
  // before the loop ends.
  while (auto job = jobs.recv())
    run_job(*job, proxy, services);
}

} // namespace tindrell::app
