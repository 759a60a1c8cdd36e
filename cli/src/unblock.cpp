#include "unblock.hpp"

#include "state_file.hpp"
#include "text.hpp"
#include "tindrell/client.hpp"
#include "tindrell/dns_servers.hpp"
#include "tindrell/pf_release.hpp"
#include "tindrell/product.hpp"

namespace tindrell::cli {
namespace {

// Standard input inherited, both outputs discarded: only the status counts.
ProgramSpec quiet_tool(std::string program, std::vector<std::string> args) {
  ProgramSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.input = ProgramInput::Inherit{};
  spec.out = spec.err = ProgramOutput::discard;
  return spec;
}

bool succeeded(ProgramRunner &runner, const ProgramSpec &spec) {
  auto outcome = runner.run(spec);
  return outcome && outcome->succeeded();
}

bool running_as_root(ProgramRunner &runner) {
  ProgramSpec id;
  id.program = "id";
  id.args = {"-u"};
  id.input = ProgramInput::Inherit{};
  id.err = ProgramOutput::inherit;
  auto outcome = runner.run(id);
  return outcome && trim(outcome->out) == "0";
}

bool flush_anchor(ProgramRunner &runner) {
  return succeeded(runner, quiet_tool("pfctl", {"-a", KILL_SWITCH_ANCHOR, "-F", "all"}));
}

// Run as the service runs them; a failure only leaves the entry on record,
// where the service finds it when it starts.
bool set_dns_servers(ProgramRunner &runner, const std::string &service, const std::vector<std::string> &servers) {
  auto args = set_dns_servers_arguments(service, servers);
  if (!args) return true; // never handed to the tool; the service drops it too
  return succeeded(runner, quiet_tool("networksetup", std::move(*args)));
}

void flush_dns_cache(ProgramRunner &runner) {
  for (const std::vector<std::string> &argv : dns_cache_flush_commands())
    (void)runner.run(quiet_tool(argv[0], {argv.begin() + 1, argv.end()}));
}

} // namespace

Outcome unblock(Session &session) {
  auto answer = send_request(socket_path(session.system.environment), Request::Disconnect{});
  if (answer) {
    if (answer->is<Response::Status>()) {
      session.out() << "Disconnected. Internet restored.\n";
      return {};
    }
    const std::string &message = answer->get<Response::Error>()->message;
    session.err() << "tindrell: " << (session.err_is_terminal ? terminal_safe(message, true) : message) << '\n';
  }

  ProgramRunner &runner = session.system.runner;
  if (!running_as_root(runner))
    return service_down("The network service is not answering. Run `sudo tindrell unblock` to lift the kill switch.");

  bool flushed = flush_anchor(runner);
  const std::string &path = session.system.state_path;
  auto release = [&runner](const std::string &token) { release_pf_reference(runner, token); };
  // The tunnel's servers stay set while the block holds; without the
  // service to lift it, they would leave the machine with no name resolution.
  // While the rules still hold they stay, for the service to put back.
  bool dns_touched = false;
  auto put_back = [&](const std::string &service, const std::vector<std::string> &servers) {
    dns_touched = true;
    if (set_dns_servers(runner, service, servers)) return true;
    std::string name = session.err_is_terminal ? terminal_safe(service) : service;
    session.err() << "tindrell: could not put back the DNS servers of " << name << "; they stay on record in " << path
                  << ".\n";
    return false;
  };
  auto edit = release_kill_switch_hold(path, release, flushed ? DnsPutBack(put_back) : DnsPutBack());
  if (dns_touched) flush_dns_cache(runner);
  if (!edit) {
    std::string why = session.err_is_terminal ? terminal_safe(edit.error()) : edit.error();
    session.err() << "tindrell: could not update " << path << ": " << why << '\n';
  }

  if (!flushed) return failed("The kill switch rules could not be removed.");
  session.out() << "Kill switch lifted. Internet restored. Run `tindrell connect` when the service is back.\n";
  return {};
}

} // namespace tindrell::cli
