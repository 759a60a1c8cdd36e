/*
 * Asks a DNS server for a sign of life over UDP, and writes saved server lists back through
 * networksetup. The probe works on a socket of its own and shares nothing with the restore. The
 * restore tries each entry in turn, collects those that failed for the caller to keep, and flushes
 * the cache once at the end.
 */
#include "tunnel/dns.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/unique_fd.hpp"
#include "tindrell/dns_servers.hpp"
#include "tindrell/os_descriptors.hpp"
#include "tunnel/address.hpp"

namespace tindrell::tunnel {

bool dns_probe(std::string_view server_text, const DnsProbeOptions &options) {
  auto server = ipv4_literal(server_text);
  if (!server) return false;
  platform::UniqueFd sock = open_socket(AF_INET, SOCK_DGRAM);
  if (!sock) return false;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The port stays zero from the initializer, so the system picks a free one.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) return false;

  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(options.timeout).count();
  // 1500 ms becomes 1 s and 500000 us; the microsecond field must stay below one million.
  timeval tv{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options.port);
  ::inet_pton(AF_INET, server->c_str(), &to.sin_addr);

  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    ssize_t sent = ::sendto(sock.get(), DNS_PROBE_QUERY.data(), DNS_PROBE_QUERY.size(), 0,
                            reinterpret_cast<sockaddr *>(&to), sizeof to);
    // A failed send uses up its attempt without waiting for an answer.
    if (sent < 0) continue;
    std::uint8_t buf[512];
    ssize_t got;
    // An interrupted receive is no answer: wait again without sending a second query.
    do {
      got = ::recv(sock.get(), buf, sizeof buf, 0);
    } while (got < 0 && errno == EINTR);
    // 12 bytes is the size of a DNS header. Only the id is compared, so an error reply counts as
    // an answer too, as does a late reply to an earlier attempt.
    if (got >= 12 && buf[0] == 'k' && buf[1] == 's') return true;
  }
  return false;
}

DnsRestore set_dns_servers(ProgramRunner &runner, const DnsBackup &entries) {
  DnsRestore restore;
  for (const DnsBackupEntry &e : entries) {
    auto args = set_dns_servers_arguments(e.service, e.servers);
    // Not added to left either, so the caller does not go on holding an entry that can never be
    // applied.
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
