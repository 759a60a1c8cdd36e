#include "service.hpp"

#include "json_output.hpp"
#include "render.hpp"
#include "tindrell/client.hpp"

namespace tindrell::cli {

std::string service_down_text(const std::string &failure) {
  return failure + "\nThe tindrell network service is not running. Open tindrell.app to install it, or run:\n"
                   "  sudo bash /Applications/tindrell.app/Contents/Resources/install-daemon.sh\n"
                   "If the kill switch keeps internet blocked meanwhile: sudo tindrell unblock";
}

CliResult<Status> daemon_request(const Request &request) {
  auto response = send_request(request);
  if (!response) return service_down(service_down_text(response.error()));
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
