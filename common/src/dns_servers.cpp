/*
 * Builds the argument lists for setting a network service's DNS servers and for flushing cached
 * lookups; nothing is run here.
 */
#include "tindrell/dns_servers.hpp"

#include <algorithm>

#include "tindrell/ip_literal.hpp"

namespace tindrell {

std::optional<std::vector<std::string>> set_dns_servers_arguments(const std::string &service,
                                                                  const std::vector<std::string> &servers) {
  // One entry that is no IP literal refuses the whole list, so no partial list is ever returned.
  if (!std::all_of(servers.begin(), servers.end(), [](const std::string &s) { return is_ip_literal(s); }))
    return std::nullopt;
  std::vector<std::string> args = {"-setdnsservers", service};
  // all_of holds for an empty list, so that case gets this far and must be spelled out as a word.
  if (servers.empty()) {
    args.push_back("Empty");
  } else {
    args.insert(args.end(), servers.begin(), servers.end());
  }
  return args;
}

std::vector<std::vector<std::string>> dns_cache_flush_commands() {
  return {{"dscacheutil", "-flushcache"}, {"killall", "-HUP", "mDNSResponder"}};
}

} // namespace tindrell
