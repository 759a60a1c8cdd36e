#include "service.hpp"

#include "json_output.hpp"
#include "render.hpp"
#include "tindrell/client.hpp"

namespace tindrell::cli {

namespace {

constexpr const char *UNBLOCK_HINT = "If the kill switch keeps internet blocked meanwhile: sudo tindrell unblock";

} // namespace

std::string service_down_text(const std::string &failure) {
  return failure +
         "\nThe tindrell network service is not running. Open tindrell.app to install it, or run:\n"
         "  sudo bash /Applications/tindrell.app/Contents/Resources/install-daemon.sh\n" +
         UNBLOCK_HINT;
}

// A service that stalls, drops the connection or answers garbage is as much
// use to a script as one that is not there, and a hung service is just what
// `unblock` is for; only the middle line says which it was.
CliError exchange_failure_error(const ExchangeFailure &failure) {
  using Kind = ExchangeFailure::Kind;
  const char *what = nullptr;
  switch (failure.kind) {
  case Kind::unreachable: return service_down(service_down_text(failure.text));
  case Kind::timed_out:
    what = "The tindrell network service is running but did not answer in time; it may be busy with a slow connect. "
           "Try again in a moment.";
    break;
  case Kind::no_answer:
    what = "The tindrell network service closed the connection without answering; it may be short of resources. "
           "Try again in a moment.";
    break;
  case Kind::unreadable:
    what = "The tindrell network service's answer could not be read; this client and the service may be different "
           "versions.";
    break;
  }
  return service_down(failure.text + "\n" + what + "\n" + UNBLOCK_HINT);
}

CliResult<Status> daemon_request(const Session &session, const Request &request) {
  auto response = exchange_request(socket_path(session.system.environment), request);
  if (!response) return exchange_failure_error(response.error());
  if (const auto *error = response->get<Response::Error>()) return failed(error->message);
  return response->get<Response::Status>()->status;
}

void print_status(const Session &session, const Status &status) {
  if (session.json) {
    session.out() << status_json(status, true) << '\n';
    return;
  }
  const Status &shown = session.out_is_terminal ? for_terminal(status) : status;
  session.out() << render_status(shown, session.colour, session.system.clock.unix_now());
}

} // namespace tindrell::cli
