// The commands that hand a network service back the DNS servers it had of its
// own. The service runs them when it lifts its block, and the client's
// unblock when the service does not answer; both must run exactly these.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tindrell {

// The `networksetup` arguments that set `servers` on `service` ("Empty" when
// it had none of its own). None when a server is not a plain IP literal: the
// text comes from a file and could otherwise be read as an option.
std::optional<std::vector<std::string>> set_dns_servers_arguments(const std::string &service,
                                                                  const std::vector<std::string> &servers);

// The commands, program first, that make the system drop the names it
// resolved through the servers it had before.
std::vector<std::vector<std::string>> dns_cache_flush_commands();

} // namespace tindrell
