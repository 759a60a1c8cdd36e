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

bool same_set(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

// Exactly a set a tunnel sets was left by a tunnel: it is never the
// machine's, and putting it back would leave the machine without DNS
// whenever no tunnel is up. Anything else is the user's, down to a server
// the relay list happens to name too.
bool tunnels_own(const std::vector<std::string> &servers, const DnsOverride::ServerSets &tunnel_sets) {
  return !servers.empty() && std::any_of(tunnel_sets.begin(), tunnel_sets.end(),
                                         [&](const std::vector<std::string> &set) { return same_set(servers, set); });
}

// The servers a service has; none when they cannot be read, so that the
// service is left as it is rather than recorded as having none.
std::optional<std::vector<std::string>> read_servers(ProgramRunner &runner, const std::string &service) {
  auto out = run_command(runner, "networksetup", {"-getdnsservers", service});
  if (!out) return std::nullopt;
  std::vector<std::string> servers;
  if (out->find("aren't any") != std::string::npos) return servers;
  for_each_line(*out, [&](std::string_view line) {
    line = trim(line);
    if (!line.empty()) servers.emplace_back(line);
  });
  // Whatever is not an address could not be handed back at restore time.
  if (!all_literals(servers)) return std::nullopt;
  return servers;
}

const DnsBackupEntry *find_entry(const DnsBackup &backup, const std::string &service) {
  auto it = std::find_if(backup.begin(), backup.end(), [&](const DnsBackupEntry &e) { return e.service == service; });
  return it == backup.end() ? nullptr : &*it;
}

struct Services {
  std::vector<std::string> enabled;
  std::vector<std::string> all; // the disabled ones too
  bool listed(const std::string &service) const { return std::find(all.begin(), all.end(), service) != all.end(); }
};

std::optional<Services> list_services(ProgramRunner &runner) {
  auto list = run_command(runner, "networksetup", {"-listallnetworkservices"});
  if (!list) return std::nullopt;
  Services services;
  bool first = true;
  for_each_line(*list, [&](std::string_view line) {
    if (std::exchange(first, false)) return; // the tool's explanatory first line
    if (trim(line).empty()) return;
    if (line.starts_with("*")) {
      services.all.emplace_back(line.substr(1));
      return;
    }
    services.enabled.emplace_back(line);
    services.all.emplace_back(line);
  });
  return services;
}

// A service renamed while a tunnel's servers were on it: its entry is under
// a name no longer listed, and it carries a tunnel's servers with no entry
// of its own. Only one of each makes the pair certain; the entry then moves
// to the new name. `unrecorded`: the listed services without an entry that
// carry a tunnel's servers.
void follow_rename(DnsBackup &backup, const Services &services, const std::vector<std::string> &unrecorded) {
  std::vector<DnsBackupEntry *> gone;
  for (DnsBackupEntry &entry : backup)
    if (!services.listed(entry.service)) gone.push_back(&entry);
  if (gone.size() == 1 && unrecorded.size() == 1) gone.front()->service = unrecorded.front();
}

// What could not be put back is looked up again: a service renamed meanwhile
// gets its servers back under its new name; the entry of one that is gone
// stays, and the error says so.
void look_again(ProgramRunner &runner, const DnsBackup &backup, const DnsOverride::ServerSets &tunnel_sets,
                DnsRestore &restore) {
  auto services = list_services(runner);
  if (!services || services->all.empty()) return;
  std::vector<std::string> unrecorded;
  for (const std::string &service : services->enabled)
    if (!find_entry(backup, service))
      if (auto servers = read_servers(runner, service); servers && tunnels_own(*servers, tunnel_sets))
        unrecorded.push_back(service);
  DnsBackup left = restore.left;
  follow_rename(left, *services, unrecorded);
  DnsBackup renamed, still;
  for (std::size_t i = 0; i < left.size(); ++i)
    (left[i].service != restore.left[i].service ? renamed : still).push_back(left[i]);
  if (!renamed.empty()) {
    DnsRestore again = set_dns_servers(runner, renamed);
    still.insert(still.end(), again.left.begin(), again.left.end());
    if (!again.left.empty()) restore.error = again.error;
  }
  for (const DnsBackupEntry &entry : still)
    if (!services->listed(entry.service))
      restore.error = "the network service " + entry.service + " is gone; its servers were not put back";
  restore.left = std::move(still);
}

} // namespace

Result<bool> DnsOverride::apply(ProgramRunner &runner, std::string_view server4_text, std::string_view server6_text,
                                const ServerSets &tunnel_sets, const Save &save) {
  auto server4 = ipv4_literal(server4_text);
  auto server6 = ipv6_literal(server6_text);
  if (!server4 || !server6) return false;
  auto services = list_services(runner);
  if (!services) return false;

  // A held entry stays until it has been put back: the servers on its
  // service now are an earlier tunnel's.
  DnsBackup held = backup_;
  DnsBackup before;
  std::vector<std::string> to_set, unrecorded;
  for (const std::string &service : services->enabled) {
    if (find_entry(held, service)) {
      to_set.push_back(service);
    } else if (auto servers = read_servers(runner, service)) {
      if (tunnels_own(*servers, tunnel_sets)) {
        servers->clear();
        unrecorded.push_back(service);
      }
      before.push_back(DnsBackupEntry{service, std::move(*servers)});
      to_set.push_back(service);
    }
  }
  if (to_set.empty()) return false;
  const DnsBackup original = backup_;
  follow_rename(held, *services, unrecorded);
  std::erase_if(before, [&](const DnsBackupEntry &e) { return find_entry(held, e.service); });
  const DnsBackup kept = held;
  held.insert(held.end(), before.begin(), before.end());
  backup_ = held;
  // Servers replaced without their record would be lost to a crash: no
  // record, no change.
  if (save) {
    if (auto saved = save(); !saved) {
      backup_ = original;
      return std::move(saved).take_error();
    }
  }
  sets_ = tunnel_sets;

  DnsBackup taken = kept;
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
  failure_logged_ = false;
  return true;
}

void DnsOverride::restore(ProgramRunner &runner) {
  if (backup_.empty()) return;
  DnsRestore restore = set_dns_servers(runner, backup_);
  if (!restore.left.empty()) look_again(runner, backup_, sets_, restore);
  backup_ = std::move(restore.left);
  if (backup_.empty()) {
    failure_logged_ = false;
    return;
  }
  // Retried on every pass of the supervisor: one line says it, not one a pass.
  if (!std::exchange(failure_logged_, true)) std::cerr << "dns: " << restore.error << std::endl;
}

} // namespace tindrell::tunnel
