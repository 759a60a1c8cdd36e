#include "tunnel/dns.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <utility>

#include "platform/unique_fd.hpp"
#include "tindrell/dns_servers.hpp"
#include "tindrell/os_descriptors.hpp"
#include "tunnel/address.hpp"
#include "tunnel/text.hpp"

namespace tindrell::tunnel {
namespace {

bool all_literals(const std::vector<std::string> &servers) {
  for (const std::string &s : servers) {
    if (!is_ip_literal(s)) return false;
  }
  return true;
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

} // namespace

bool dns_probe(std::string_view server_text, const DnsProbeOptions &options) {
  auto server = ipv4_literal(server_text);
  if (!server) return false;
  platform::UniqueFd sock = open_socket(AF_INET, SOCK_DGRAM);
  if (!sock) return false;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) return false;

  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(options.timeout).count();
  timeval tv{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options.port);
  ::inet_pton(AF_INET, server->c_str(), &to.sin_addr);

  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    ssize_t sent = ::sendto(sock.get(), DNS_PROBE_QUERY.data(), DNS_PROBE_QUERY.size(), 0,
                            reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (sent < 0) continue;
    std::uint8_t buf[512];
    ssize_t got;
    do {
      got = ::recv(sock.get(), buf, sizeof buf, 0);
    } while (got < 0 && errno == EINTR);
    if (got >= 12 && buf[0] == 'k' && buf[1] == 's') return true;
  }
  return false;
}

DnsBackup apply_dns(ProgramRunner &runner, std::string_view server4_text, std::string_view server6_text,
                    const HeldDns &held, const DnsBackupKeeper &keep) {
  DnsBackup backup;
  auto server4 = ipv4_literal(server4_text);
  auto server6 = ipv6_literal(server6_text);
  if (!server4 || !server6) return backup;

  std::vector<std::string> services;
  if (auto list = run_command(runner, "networksetup", {"-listallnetworkservices"})) {
    bool first = true;
    for_each_line(*list, [&](std::string_view line) {
      if (std::exchange(first, false)) return; // the tool's explanatory first line
      if (line.starts_with("*") || trim(line).empty()) return;
      services.emplace_back(line);
    });
  }
  // A held entry stays until it has been put back: the servers on its
  // service now are an earlier tunnel's.
  DnsBackup old = held.backup;
  std::vector<std::string> to_set;
  for (const std::string &service : services) {
    if (find_entry(held.backup, service)) {
      to_set.push_back(service);
    } else if (auto servers = current_servers(runner, service, held.tunnel_servers)) {
      old.push_back(DnsBackupEntry{service, std::move(*servers)});
      to_set.push_back(service);
    }
  }
  if (to_set.empty()) return backup;
  if (keep) keep(old);
  backup = held.backup;
  bool any = false;
  for (const std::string &service : to_set) {
    if (!run_command(runner, "networksetup", {"-setdnsservers", service, *server4, *server6})) continue;
    any = true;
    if (!find_entry(backup, service)) backup.push_back(*find_entry(old, service));
  }
  flush_dns_cache(runner);
  if (!any) return {};
  return backup;
}

DnsRestore set_dns_servers(ProgramRunner &runner, const DnsBackup &entries) {
  DnsRestore restore;
  for (const DnsBackupEntry &e : entries) {
    auto args = set_dns_servers_arguments(e.service, e.servers);
    if (!args) continue;
    if (auto done = run_command(runner, "networksetup", *args); !done) {
      restore.left.push_back(e);
      restore.error = done.error();
    }
  }
  flush_dns_cache(runner);
  return restore;
}

void flush_dns_cache(ProgramRunner &runner) {
  for (const std::vector<std::string> &command : dns_cache_flush_commands())
    run_quiet(runner, command.front(), {command.begin() + 1, command.end()});
}

} // namespace tindrell::tunnel
