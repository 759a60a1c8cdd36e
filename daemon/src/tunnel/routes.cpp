/*
 * Reads and changes the routing table by running `route` and `netstat` and picking their text
 * output apart. The default route found here is what the relay's host route is pinned through, and
 * the same `DefaultRoute` later serves to recognise that pinned route in the table. Cloned host
 * routes on a given interface are told apart from it by their flags, then deleted. Nothing is kept
 * between calls, so each answer reflects the table at that moment.
 */
#include "tunnel/routes.hpp"

#include "tunnel/address.hpp"
#include "tunnel/text.hpp"

namespace tindrell::tunnel {

std::optional<std::string> route_field(std::string_view output, std::string_view key) {
  std::optional<std::string> found;
  for_each_line(output, [&](std::string_view line) {
    if (found) return;
    line = trim(line);
    if (line.starts_with(key)) found = std::string(trim(line.substr(key.size())));
  });
  return found;
}

namespace {
constexpr std::string_view NO_DEFAULT_ROUTE = "no default route";
} // namespace

Result<DefaultRoute> default_route(ProgramRunner &runner) {
  auto out = run_command(runner, "route", {"-n", "get", "-inet", "default"});
  if (!out) return std::move(out).take_error();
  auto interface = route_field(*out, "interface:");
  if (!interface) return fail(std::string(NO_DEFAULT_ROUTE));
  // Just the interface is required. A missing gateway stays empty, which makes `pin_relay_route`
  // add its route by interface instead.
  return DefaultRoute{std::move(*interface), route_field(*out, "gateway:")};
}

// Goes by the error's wording, so callers must hand on the text of `default_route` with its ending
// unchanged.
bool is_no_network(std::string_view error) {
  // The kernel's answer when the table holds no default route.
  return error == NO_DEFAULT_ROUTE || error.ends_with(": not in table");
}

Result<void> pin_relay_route(ProgramRunner &runner, std::string_view relay_text, const DefaultRoute &route) {
  auto relay = ipv4_literal(relay_text);
  if (!relay) return fail("invalid relay address: " + std::string(relay_text));
  // An earlier host route to the relay would make the add below fail. There may be none to delete,
  // so this result is ignored.
  run_quiet(runner, "route", {"-q", "-n", "delete", "-inet", *relay});
  std::vector<std::string> add = {"-q", "-n", "add", "-inet", *relay};
  if (route.gateway) {
    add.push_back(*route.gateway);
  } else {
    add.push_back("-interface");
    add.push_back(route.interface);
  }
  auto r = run_command(runner, "route", add);
  if (!r) return std::move(r).take_error();
  return {};
}

namespace {

// A netstat line split at runs of white space: destination, gateway, flags,
// interface and the rest.
std::vector<std::string_view> netstat_fields(std::string_view line) {
  // The fields are views into `line` and are valid no longer than its text.
  std::vector<std::string_view> fields;
  constexpr std::string_view blanks = " \t\n\r\f\v";
  while (true) {
    auto start = line.find_first_not_of(blanks);
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = line.find_first_of(blanks);
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return fields;
}

} // namespace

std::optional<std::string> parse_netstat(std::string_view line, std::string_view interface) {
  std::vector<std::string_view> fields = netstat_fields(line);
  // Headings, blank lines and short rows fall out here, before the fields are indexed.
  if (fields.size() < 4 || fields[3] != interface) return std::nullopt;
  std::string_view flags = fields[2];
  // All three flags must be there: "UGHWIi" passes, while "UGHS", a static host route, lacks the W
  // and is left alone.
  for (char f : {'H', 'G', 'W'}) {
    if (flags.find(f) == std::string_view::npos) return std::nullopt;
  }
  std::string_view destination = fields[0];
  // "fe80::1%en0" becomes "fe80::1"; without a "%", `find` gives npos and the whole text stays.
  return std::string(destination.substr(0, destination.find('%')));
}

std::vector<std::string> host_routes(ProgramRunner &runner, std::string_view interface, std::string_view relay,
                                     std::string_view family) {
  std::vector<std::string> out;
  auto table = run_command(runner, "netstat", {"-rna", "-f", std::string(family)});
  if (!table) return out;
  // Brought to the form `ipv4_literal` gives before comparing, so the relay's own route is not
  // listed for deletion. A relay that is no IPv4 literal is compared as written.
  const std::string relay_text = ipv4_literal(relay).value_or(std::string(relay));
  for_each_line(*table, [&](std::string_view line) {
    auto destination = parse_netstat(line, interface);
    if (destination && *destination != relay_text) out.push_back(std::move(*destination));
  });
  return out;
}

bool is_pinned_relay_line(std::string_view line, std::string_view relay, const DefaultRoute &route) {
  std::vector<std::string_view> fields = netstat_fields(line);
  // `relay` is compared as text, so it must already be spelled as netstat prints it;
  // `relay_route_present` passes the parsed literal.
  if (fields.size() < 4 || fields[0] != relay || fields[3] != route.interface) return false;
  // Added by hand: a host route, static. A cloned one (W) goes when it
  // expires.
  std::string_view flags = fields[2];
  if (flags.find('H') == std::string_view::npos || flags.find('S') == std::string_view::npos) return false;
  if (flags.find('W') != std::string_view::npos) return false;
  // Without a gateway in `route`, the interface and flags decide alone.
  return !route.gateway || fields[1] == *route.gateway;
}

Result<bool> relay_route_present(ProgramRunner &runner, std::string_view relay_text, const DefaultRoute &route) {
  auto relay = ipv4_literal(relay_text);
  if (!relay) return fail("invalid relay address: " + std::string(relay_text));
  auto table = run_command(runner, "netstat", {"-rna", "-f", "inet"});
  if (!table) return std::move(table).take_error();
  bool present = false;
  for_each_line(*table, [&](std::string_view line) { present = present || is_pinned_relay_line(line, *relay, route); });
  return present;
}

std::vector<std::string> remove_bypass_routes(ProgramRunner &runner, std::string_view interface_view,
                                              std::string_view relay) {
  const std::string interface(interface_view);
  for (auto [family, flag] : {std::pair{"inet", "-inet"}, std::pair{"inet6", "-inet6"}}) {
    for (const std::string &d : host_routes(runner, interface, relay, family)) {
      // A route may be scoped to the interface or not, so both forms are tried. At least one may
      // find nothing, hence no result is checked; the table is read again at the end instead.
      run_quiet(runner, "route", {"-q", "-n", "delete", flag, "-host", d, "-ifscope", interface});
      run_quiet(runner, "route", {"-q", "-n", "delete", flag, "-host", d});
    }
  }
  return host_routes(runner, interface, relay, "inet");
}

} // namespace tindrell::tunnel
