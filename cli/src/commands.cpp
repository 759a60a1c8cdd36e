/*
 * Turns commands into requests to the service and prints what comes back, as JSON or as text. An
 * error from daemon_request is returned unchanged, so its kind still decides the exit code.
 * Connecting to a named location takes two requests: a status, whose country list resolves the
 * words to a code, then the connect itself.
 */
#include "commands.hpp"

#include "json_output.hpp"
#include "location_match.hpp"
#include "render.hpp"
#include "service.hpp"
#include "text.hpp"

namespace tindrell::cli {
namespace {

constexpr const char *NOT_LOGGED_IN = "Not logged in. Run `tindrell login`.";

// Prints the answer of a request whose answer is simply shown.
Outcome request_and_print(Session &session, const Request &request) {
  auto status = daemon_request(session, request);
  if (!status) return status.error();
  print_status(session, status.value());
  return {};
}

// Gives an empty optional when no location was named, "auto" for the single word auto, fastest or
// any in either case, and otherwise the matched country's code. `connect FASTEST` thus needs no
// status request, while `connect Czech Republic` is looked up as "czech republic".
CliResult<std::optional<std::string>> connect_target(const Session &session, const std::vector<std::string> &location) {
  if (location.empty()) return std::optional<std::string>{};
  if (location.size() == 1) {
    std::string word = lower_case(location[0]);
    if (word == "auto" || word == "fastest" || word == "any") return std::optional<std::string>{"auto"};
  }
  auto status = daemon_request(session, Request::Status{});
  if (!status) return status.error();
  std::string query = location_query(location);
  // Tested before matching, so that a logged-out user is told to log in rather than that no
  // location matches.
  if (!status.value().account) return failed(NOT_LOGGED_IN);
  auto code = match_location(status.value().countries, query);
  if (!code) return code.error();
  return std::optional<std::string>{code.value()};
}

} // namespace

Outcome run_status(Session &session) { return request_and_print(session, Request::Status{}); }

// Success is judged by the tunnel state in the answer, not by the request having been accepted.
// The status is printed first in either case; a state other than Connected then ends the command
// with a `Failed` error.
Outcome run_connect(Session &session, const std::vector<std::string> &location) {
  auto target = connect_target(session, location);
  if (!target) return target.error();
  if (!session.json) session.err() << style(session.colour, "2", "Connecting…") << '\n';
  auto status = daemon_request(session, Request::Connect{target.value()});
  if (!status) return status.error();
  print_status(session, status.value());
  const Tunnel &tunnel = status.value().tunnel;
  if (tunnel.is<Tunnel::Connected>()) return {};
  if (const auto *error = tunnel.get<Tunnel::Error>()) return failed(error->message);
  return failed("Not connected.");
}

Outcome run_disconnect(Session &session) { return request_and_print(session, Request::Disconnect{}); }

Outcome run_locations(Session &session) {
  auto status = daemon_request(session, Request::Status{});
  if (!status) return status.error();
  const Status &s = status.value();
  // JSON is written before the account check, so a script that is logged out still gets a list and
  // success where the text form fails.
  if (session.json) {
    session.out() << countries_json(s.countries) << '\n';
    return {};
  }
  if (!s.account) return failed(NOT_LOGGED_IN);
  // The automatic row still follows this message, as render_locations prints it for an empty list
  // too.
  if (s.countries.empty()) session.out() << "No locations available on this account.\n";
  session.out() << render_locations(session.out_is_terminal ? for_terminal(s) : s, session.colour);
  return {};
}

Outcome run_logout(Session &session) {
  auto status = daemon_request(session, Request::Logout{});
  if (!status) return status.error();
  if (!session.json) session.out() << "Logged out. This device was removed from the account.\n";
  return {};
}

Outcome run_account(Session &session) {
  auto status = daemon_request(session, Request::Status{});
  if (!status) return status.error();
  const auto &account = status.value().account;
  if (session.json) {
    session.out() << account_json(account) << '\n';
    return {};
  }
  if (!account) return failed(NOT_LOGGED_IN);
  Account shown = *account;
  // Cleaned on a copy and only for a terminal; a pipe or file gets the service's text unchanged.
  if (session.out_is_terminal) shown.hint = terminal_safe(shown.hint);
  session.out() << account_line(shown) << '\n';
  return {};
}

// The value is parsed before the setting name, so with both wrong the error is about the value.
// Spellings are compared exactly: `on` is accepted, `ON` is a usage error.
Outcome run_set(Session &session, const std::string &setting, const std::string &value) {
  bool enabled;
  if (value == "on" || value == "true" || value == "yes" || value == "1") {
    enabled = true;
  } else if (value == "off" || value == "false" || value == "no" || value == "0") {
    enabled = false;
  } else {
    return usage_error("expected on or off, got " + value);
  }
  Request request;
  if (setting == "kill-switch" || setting == "killswitch" || setting == "kill_switch") {
    request = Request::SetKillSwitch{enabled};
  } else if (setting == "local-network" || setting == "lan" || setting == "local_network") {
    request = Request::SetLocalNetwork{enabled};
  } else if (setting == "block-ads" || setting == "adblock" || setting == "block_ads") {
    request = Request::SetBlockAds{enabled};
  } else {
    return usage_error("unknown setting " + setting + " (kill-switch, local-network, block-ads)");
  }
  return request_and_print(session, request);
}

} // namespace tindrell::cli
