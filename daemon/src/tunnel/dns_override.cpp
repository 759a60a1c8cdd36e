#include "tunnel/dns_override.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <utility>

#include "tunnel/address.hpp"
#include "tunnel/dns.hpp"
#include "tunnel/text.hpp"

namespace tindrell::tunnel {
namespace {

bool all_literals(const std::vector<std::string> &servers) {
  return std::all_of(servers.begin(), servers.end(), [](const std::string &s) { return is_ip_literal(s); });
}

// The servers a service has of its own; none when they cannot be read, so
// that the service is left as it is rather than recorded as having none. A
// tunnel's server found there was left by a tunnel whose backup is gone: it
// is never the machine's, and putting it back would leave the machine
// without DNS whenever no tunnel is up.
std::optional<std::vector<std::string>> current_servers(ProgramRunner &runner, const std::string &service,
                                                        const std::vector<std::string> &tunnel_servers) {
  auto out = run_command(runner, "networksetup", {"-getdnsservers", service});
  if (!out) return std::nullopt;
  std::vector<std::string> servers;
  if (out->find("aren't any") != std::string::npos) return servers;
  for_each_line(*out, [&](std::string_view line) {
    line = trim(line);
    if (line.empty() || std::find(tunnel_servers.begin(), tunnel_servers.end(), line) != tunnel_servers.end()) return;
    servers.emplace_back(line);
  });
  // Whatever is not an address could not be handed back at restore time.
  if (!all_literals(servers)) return std::nullopt;
  return servers;
}

const DnsBackupEntry *find_entry(const DnsBackup &backup, const std::string &service) {
  auto it = std::find_if(backup.begin(), backup.end(), [&](const DnsBackupEntry &e) { return e.service == service; });
  return it == backup.end() ? nullptr : &*it;
}

std::vector<std::string> enabled_services(ProgramRunner &runner) {
  std::vector<std::string> services;
  auto list = run_command(runner, "networksetup", {"-listallnetworkservices"});
  if (!list) return services;
  bool first = true;
  for_each_line(*list, [&](std::string_view line) {
    if (std::exchange(first, false)) return; // the tool's explanatory first line
    if (line.starts_with("*") || trim(line).empty()) return;
    services.emplace_back(line);
  });
  return services;
}

} // namespace

bool DnsOverride::apply(ProgramRunner &runner, std::string_view server4_text, std::string_view server6_text,
                        const std::vector<std::string> &tunnel_servers, const Save &save) {
  auto server4 = ipv4_literal(server4_text);
  auto server6 = ipv6_literal(server6_text);
  if (!server4 || !server6) return false;

  // A held entry stays until it has been put back: the servers on its
  // service now are an earlier tunnel's.
  const DnsBackup held = backup_;
  DnsBackup before = held;
  std::vector<std::string> to_set;
  for (const std::string &service : enabled_services(runner)) {
    if (find_entry(held, service)) {
      to_set.push_back(service);
    } else if (auto servers = current_servers(runner, service, tunnel_servers)) {
      before.push_back(DnsBackupEntry{service, std::move(*servers)});
      to_set.push_back(service);
    }
  }
  if (to_set.empty()) return false;
  backup_ = std::move(before);
  if (save) save();

  DnsBackup taken = held;
  bool any = false;
  for (const std::string &service : to_set) {
    if (!run_command(runner, "networksetup", {"-setdnsservers", service, *server4, *server6})) continue;
    any = true;
    if (!find_entry(taken, service)) taken.push_back(*find_entry(backup_, service));
  }
  flush_dns_cache(runner);
  // With no service changed the backup stays as saved: putting it back
  // later sets each service to what it has now.
  if (!any) return false;
  backup_ = std::move(taken);
  return true;
}

void DnsOverride::restore(ProgramRunner &runner) {
  if (backup_.empty()) return;
  DnsRestore restore = set_dns_servers(runner, backup_);
  if (!restore.left.empty()) std::cerr << "dns: " << restore.error << std::endl;
  backup_ = std::move(restore.left);
}

} // namespace tindrell::tunnel
