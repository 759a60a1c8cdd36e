// The physical default route, the relay's pinned host route, and cloned host
// routes that would let traffic bypass the tunnel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tindrell/result.hpp"
#include "tunnel/commands.hpp"

namespace tindrell::tunnel {

struct DefaultRoute {
  std::string interface;              // such as en0
  std::optional<std::string> gateway; // none: the route points at an interface
  bool operator==(const DefaultRoute &) const = default;
};

// The rest of the first trimmed line that starts with `key`, trimmed.
std::optional<std::string> route_field(std::string_view output, std::string_view key);

// From "route -n get -inet default"; "no default route" without an
// "interface:" line.
Result<DefaultRoute> default_route(ProgramRunner &runner);

inline constexpr const char *NO_NETWORK_TEXT = "No network connection.";

// Whether a `default_route` error means the machine has no IPv4 way out at
// all, as after a wake before the link is back, in an outage or on a network
// with IPv6 only, rather than a tool that failed.
bool is_no_network(std::string_view error);

// Replaces any host route to the relay with one through the default route.
Result<void> pin_relay_route(ProgramRunner &runner, std::string_view relay, const DefaultRoute &route);

// The destination of a cloned host route through a gateway ("H", "G" and "W"
// flags) on `interface`, without a "%" zone suffix; none for any other line.
std::optional<std::string> parse_netstat(std::string_view line, std::string_view interface);

// Such destinations of one family ("inet" or "inet6"), in output order,
// without the relay itself; empty when netstat fails.
std::vector<std::string> host_routes(ProgramRunner &runner, std::string_view interface, std::string_view relay,
                                     std::string_view family);

// Whether a netstat line is the relay's host route as `pin_relay_route` put
// it through `route`: static, on its interface and through its gateway.
bool is_pinned_relay_line(std::string_view line, std::string_view relay, const DefaultRoute &route);

// Whether the relay's pinned host route is still in the IPv4 table (a link
// that went down and up again takes it away while the default route comes
// back unchanged); the error text of netstat when it cannot be read.
Result<bool> relay_route_present(ProgramRunner &runner, std::string_view relay, const DefaultRoute &route);

// Deletes those routes of both families and gives the IPv4 ones still left.
std::vector<std::string> remove_bypass_routes(ProgramRunner &runner, std::string_view interface,
                                              std::string_view relay);

} // namespace tindrell::tunnel
