#include "unblock.hpp"

#include <algorithm>

#include "state_file.hpp"
#include "text.hpp"
#include "tindrell/client.hpp"
#include "tindrell/product.hpp"

namespace tindrell::cli {
namespace {

bool running_as_root(CommandRunner &runner) {
  Command id;
  id.argv = {"id", "-u"};
  id.out = Command::Output::Capture;
  auto outcome = runner.run(id);
  return outcome && trim(outcome->out) == "0";
}

bool flush_anchor(CommandRunner &runner) {
  Command pfctl;
  pfctl.argv = {"pfctl", "-a", KILL_SWITCH_ANCHOR, "-F", "all"};
  pfctl.out = Command::Output::Discard;
  pfctl.err = Command::Output::Discard;
  auto outcome = runner.run(pfctl);
  return outcome && outcome->exit_status == 0;
}

// Only a token of digits is passed on: the file may have been tampered with,
// and must not pick pfctl's options.
void release_pf_token(CommandRunner &runner, const std::string &token) {
  if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
  Command pfctl;
  pfctl.argv = {"pfctl", "-X", token};
  pfctl.out = Command::Output::Discard;
  pfctl.err = Command::Output::Discard;
  (void)runner.run(pfctl);
}

} // namespace

Outcome unblock(Session &session) {
  auto answer = send_request(Request::Disconnect{});
  if (answer) {
    if (answer->is<Response::Status>()) {
      session.out() << "Disconnected. Internet restored.\n";
      return {};
    }
    const std::string &message = answer->get<Response::Error>()->message;
    session.err() << "tindrell: " << (session.err_is_terminal ? terminal_safe(message, true) : message) << '\n';
  }

  CommandRunner &runner = session.system.runner;
  if (!running_as_root(runner))
    return service_down("The network service is not answering. Run `sudo tindrell unblock` to lift the kill switch.");

  bool flushed = flush_anchor(runner);
  const std::string &path = session.system.state_path;
  auto release = [&runner](const std::string &token) { release_pf_token(runner, token); };
  if (auto edit = release_kill_switch_hold(path, release); !edit) {
    std::string why = session.err_is_terminal ? terminal_safe(edit.error()) : edit.error();
    session.err() << "tindrell: could not update " << path << ": " << why << '\n';
  }

  if (!flushed) return failed("The kill switch rules could not be removed.");
  session.out() << "Kill switch lifted. Internet restored. Run `tindrell connect` when the service is back.\n";
  return {};
}

} // namespace tindrell::cli
