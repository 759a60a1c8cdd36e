// The DNS servers of the network services as they were before a tunnel
// changed them: held by DnsOverride and saved in the state file so that a
// restart can put them back.
#pragma once

#include <string>
#include <vector>

namespace tindrell::tunnel {

struct DnsBackupEntry {
  std::string service;              // network service name, untrimmed
  std::vector<std::string> servers; // empty: the service had none of its own
  bool operator==(const DnsBackupEntry &) const = default;
};

using DnsBackup = std::vector<DnsBackupEntry>;

} // namespace tindrell::tunnel
