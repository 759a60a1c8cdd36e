// DNS inside the tunnel: checking that the relay's server answers, putting
// a backup of the machine's own servers back, and flushing the cache. The
// backup's owner is DnsOverride.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/commands.hpp"
#include "tunnel/dns_backup.hpp"

namespace tindrell::tunnel {

// An A query for "localhost" with the id "ks" and recursion desired.
// clang-format off
inline constexpr std::array<std::uint8_t, 27> DNS_PROBE_QUERY = {
    'k', 's',   // id
    0x01, 0x00, // flags: recursion desired
    0x00, 0x01, // one question
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x09, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x00,
    0x00, 0x01, // type A
    0x00, 0x01, // class IN
};
// clang-format on

// Where and how patiently the probe asks. The defaults are the service's;
// tests point the port at a responder of their own on loopback.
struct DnsProbeOptions {
  std::uint16_t port = 53;
  std::chrono::milliseconds timeout{2000}; // per attempt
  int attempts = 4;
};

// True when a datagram of at least 12 bytes starting with "ks" comes back
// from `server` (an IPv4 literal; anything else gives false unsent).
bool dns_probe(std::string_view server, const DnsProbeOptions &options = {});

struct DnsRestore {
  DnsBackup left;    // the entries that could not be put back
  std::string error; // the last failure's text
};

// Puts a backup back ("Empty" for a service that had none); entries holding
// anything but IP literals are dropped unused. Flushes the cache in any case.
DnsRestore set_dns_servers(ProgramRunner &runner, const DnsBackup &entries);

void flush_dns_cache(ProgramRunner &runner);

} // namespace tindrell::tunnel
