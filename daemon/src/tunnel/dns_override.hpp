// The one owner of the machine's own DNS servers while a tunnel's replace
// them: it keeps their backup, has it saved before the first service
// changes, and puts it back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/commands.hpp"
#include "tunnel/dns_backup.hpp"

namespace tindrell::tunnel {

class DnsOverride {
public:
  // Saves the state this override belongs to (the state file takes its
  // backup), so that a crash right after cannot lose the servers about to be
  // replaced.
  using Save = std::function<void()>;

  DnsOverride() = default;
  // The backup a stopped or crashed service left on record: its services
  // still carry a tunnel's servers until it has been put back.
  explicit DnsOverride(DnsBackup recorded) : backup_(std::move(recorded)) {}

  // Sets `server4` and `server6` on every enabled network service whose
  // current servers could be read. The backup, with every entry already
  // held, is saved before the first service changes; afterwards it holds the
  // held entries and those of the services that took the servers. A server of
  // `tunnel_servers` found on a service is never taken for the machine's.
  // Both servers must be IP literals of their family, else nothing changes.
  // Whether any service took them.
  bool apply(ProgramRunner &runner, std::string_view server4, std::string_view server6,
             const std::vector<std::string> &tunnel_servers, const Save &save);

  // Puts the backup back; what could not be put back stays held (its error
  // goes to standard error as "dns: {error}"), so that a later restore tries
  // again and no tunnel ever takes its own servers for the machine's. Does
  // nothing without a backup. The caller saves.
  void restore(ProgramRunner &runner);

  // The machine's own servers, held until they are back.
  const DnsBackup &backup() const { return backup_; }
  bool holds_backup() const { return !backup_.empty(); }

  bool operator==(const DnsOverride &) const = default;

private:
  DnsBackup backup_;
};

} // namespace tindrell::tunnel
