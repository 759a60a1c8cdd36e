// The readers of what the system's tools print: "route -n get", "netstat
// -rn", "networksetup -listallnetworkservices" and "-getdnsservers", and the
// token in "pfctl -E" error output. A fake runner hands the input to every
// reader as the tool's output.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "main/state_file.hpp"
#include "support/check.hpp"
#include "tindrell/utf8.hpp"
#include "tunnel/address.hpp"
#include "tunnel/dns.hpp"
#include "tunnel/dns_override.hpp"
#include "tunnel/pf_rules.hpp"
#include "tunnel/routes.hpp"
#include "tunnel/text.hpp"

using namespace tindrell;
using namespace tindrell::tunnel;
using tindrell::fuzz::check;

namespace {

// Every program prints the input; with `failing` it exits with status 1 and
// prints the input as its error output instead.
class FakeRunner final : public ProgramRunner {
public:
  // Keeps only a view of the output, so the input must outlive the runner.
  FakeRunner(std::string_view output, bool failing) : output_(output), failing_(failing) {}
  Result<ProgramResult, ProgramFailure> run(const ProgramSpec &command) override {
    // Recorded before the early returns, so commands that discard output or set servers are listed
    // too.
    commands.push_back(command);
    ProgramResult o;
    // A command that discards its output succeeds with nothing printed, even when the runner is a
    // failing one.
    if (command.out == ProgramOutput::discard) return o;
    // Setting servers also succeeds silently, so the input is served only as the answer to
    // commands whose output is read.
    if (command.args.size() >= 1 && command.args[0] == "-setdnsservers") return o;
    if (failing_) {
      o.exit_code = 1;
      o.err = std::string(output_);
    } else {
      o.out = std::string(output_);
    }
    return o;
  }
  Result<void, ProgramFailure> start(const std::string &, const std::vector<std::string> &) override { return {}; }
  std::vector<ProgramSpec> commands;

private:
  std::string_view output_;
  bool failing_;
};

// A line feed is looked for separately because trimming works on the ends and would leave one in
// the middle.
bool is_trimmed_line(std::string_view s) { return trim(s) == s && s.find('\n') == std::string_view::npos; }

// The first field up to a "%" of a line whose fourth field is the interface
// and whose flags hold H, G and W, split the way a stream splits words.
std::vector<std::string> reference_host_routes(const std::string &table, const std::string &interface,
                                               const std::string &relay) {
  std::vector<std::string> out;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;)
      fields.push_back(w);
    // The size test comes first and guards the reads of fields 2 and 3; headings and short or
    // blank rows drop out here.
    if (fields.size() < 4 || fields[3] != interface) continue;
    const std::string &flags = fields[2];
    if (flags.find('H') == std::string::npos || flags.find('G') == std::string::npos ||
        flags.find('W') == std::string::npos)
      continue;
    // Without a "%" find returns npos and substr keeps the whole field; "fe80::1%en0" becomes
    // "fe80::1". The relay is compared after this cut, so a zone does not hide it.
    std::string destination = fields[0].substr(0, fields[0].find('%'));
    if (destination != relay) out.push_back(destination);
  }
  return out;
}

void check_text(std::string_view input) {
  std::string text = lossy_utf8(input);
  check(is_valid_utf8(text), "tool output becomes valid UTF-8");
  if (is_valid_utf8(input)) check(text == input, "valid UTF-8 passes unchanged");
  // The replacement character U+FFFD takes three bytes in UTF-8, which gives the factor 3.
  check(text.size() <= 3 * input.size(), "each replaced byte costs at most one replacement character");
}

void check_route_get(std::string_view input) {
  FakeRunner ok(input, false);
  auto route = default_route(ok);
  // The interface is compared with a field of the converted text, not of the raw input, which may
  // hold invalid UTF-8.
  std::string text = lossy_utf8(input);
  if (route) {
    check(is_trimmed_line(route->interface) && is_valid_utf8(route->interface), "the interface is one trimmed line");
    check(route->interface == route_field(text, "interface:"), "the interface comes from its line");
    if (route->gateway) check(is_trimmed_line(*route->gateway), "the gateway is one trimmed line");
  } else {
    check(route.error() == "no default route", "route output without an interface line has one failure text",
          route.error());
  }

  // The same input again, now as error output with exit status 1, so the lookup must fail even if
  // the text looks like a good route.
  FakeRunner failing(input, true);
  auto refused = default_route(failing);
  check(!refused, "a failing route command fails the lookup");
  const std::string prefix = "route -n get -inet default: ";
  check(refused.error().starts_with(prefix), "the failure names the command", refused.error());
  // The check above has aborted unless the prefix is there, so this substr starts inside the text.
  std::string_view detail = std::string_view(refused.error()).substr(prefix.size());
  check(trim(detail) == detail && is_valid_utf8(detail), "the failure carries the trimmed error output");
}

void check_netstat(std::string_view input) {
  for (std::string_view interface : {"en0", "utun10"}) {
    FakeRunner runner(input, false);
    const std::string relay = "185.1.2.3";
    // The table is read both by host_routes and by the plain reference above, and the two lists
    // must agree in content and order.
    auto found = host_routes(runner, interface, relay, "inet");
    check(found == reference_host_routes(lossy_utf8(input), std::string(interface), relay),
          "host routes agree with the reference reading of the table");
    for (const std::string &d : found) {
      check(d.find('%') == std::string::npos && d.find_first_of(" \t\n\r\f\v") == std::string::npos,
            "a host route destination is one word without a zone", d);
    }
  }
}

void check_networksetup(std::string_view input) {
  FakeRunner runner(input, false);
  DnsOverride dns;
  (void)dns.apply(runner, "10.64.0.1", "fc00:bbbb:bbbb:bb01::1", {}, {});
  // The result of apply is dropped, so the checks below hold for the backup it leaves whether it
  // succeeded or not.
  const DnsBackup &backup = dns.backup();
  for (const DnsBackupEntry &e : backup) {
    // networksetup marks a disabled service with a leading asterisk. The empty test comes first
    // because front() needs a character.
    check(!e.service.empty() && e.service.front() != '*', "a backed-up service is a listed, enabled one", e.service);
    check(is_valid_utf8(e.service), "a service name is valid UTF-8", e.service);
    for (const std::string &server : e.servers)
      check(is_ip_literal(server), "only IP literals are backed up", server);
  }

  // The backup is stored in the state file and must come back whole.
  daemon::Store store;
  store.dns = dns;
  auto back = daemon::decode_store(daemon::encode_store(store));
  check(back && back->dns.backup() == backup, "a DNS backup survives the state file");

  // A fresh runner, so its command list holds what the restore ran and nothing from apply.
  FakeRunner restore(input, false);
  set_dns_servers(restore, backup);
  for (const ProgramSpec &c : restore.commands) {
    if (c.program != "networksetup") continue;
    // Argument 0 is the option, 1 the service, and the servers start at 2, so at least three are
    // needed. "Empty" tells networksetup to clear the list: it passes as the sole value, when
    // there are exactly three arguments, and fails beside an address.
    check(c.args.size() >= 3 && c.args[0] == "-setdnsservers", "a restore only sets servers");
    for (std::size_t i = 2; i < c.args.size(); ++i)
      check(is_ip_literal(c.args[i]) || (c.args[i] == "Empty" && c.args.size() == 3),
            "a restore passes only IP literals, or Empty alone", c.args[i]);
  }
}

void check_pf_token(std::string_view input) {
  std::string text = lossy_utf8(input);
  auto token = parse_pf_token(text);
  if (!token) {
    // The first line has no line feed before it, so the start of the text is tested apart. The
    // prefix alone counts as a token line, even with nothing after it.
    bool has_line = text.starts_with("Token : ") || text.find("\nToken : ") != std::string::npos;
    check(!has_line, "a token line is never missed");
    return;
  }
  check(is_trimmed_line(*token), "the token is one trimmed line", *token);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  // The five checks share only the input and build their own runners, so their order does not
  // matter.
  check_text(input);
  check_route_get(input);
  check_netstat(input);
  check_networksetup(input);
  check_pf_token(input);
  return 0;
}
