// The one owner of the machine's own DNS servers while a tunnel's replace
// them: it keeps their backup, has it saved before the first service
// changes, and puts it back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tindrell/result.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/dns_backup.hpp"
#include "tunnel/save.hpp"

namespace tindrell::tunnel {

class DnsOverride {
public:
  // The pairs of servers a tunnel may set, each as one set.
  using ServerSets = std::vector<std::vector<std::string>>;

  DnsOverride() = default;
  // The backup a stopped or crashed service left on record: its services
  // still carry a tunnel's servers until it has been put back.
  explicit DnsOverride(DnsBackup recorded) : backup_(std::move(recorded)) {}

  // Sets `server4` and `server6` on every enabled network service whose
  // current servers could be read. The backup, with every entry already
  // held, is saved before the first service changes; afterwards it holds the
  // held entries and those of the services that took the servers. Servers
  // found on a service that are exactly one of `tunnel_sets` are a tunnel's,
  // never the machine's; one renamed under a tunnel takes the entry left
  // under its old name. Both servers must be IP literals of their family,
  // else nothing changes. Whether any service took them; the save's error,
  // with nothing changed, when the backup could not be saved: a crash right
  // after would otherwise lose the servers about to be replaced.
  Result<bool> apply(ProgramRunner &runner, std::string_view server4, std::string_view server6,
                     const ServerSets &tunnel_sets, const Save &save);

  // Puts the backup back; what could not be put back stays held, so that a
  // later restore tries again and no tunnel ever takes its own servers for
  // the machine's. A service that refuses is looked up again: renamed, it
  // gets its servers under the new name; gone, its entry stays. The first failure goes to standard error as
  // "dns: {error}"; later ones that follow it are not repeated. Does nothing
  // without a backup. The caller saves.
  void restore(ProgramRunner &runner);

  // The machine's own servers, held until they are back.
  const DnsBackup &backup() const { return backup_; }
  bool holds_backup() const { return !backup_.empty(); }

  // Two overrides are the same when they hold the same backup.
  bool operator==(const DnsOverride &other) const { return backup_ == other.backup_; }

private:
  DnsBackup backup_;
  // The sets the last tunnel could have set, to know its servers again on a
  // renamed service.
  ServerSets sets_;
  // A failed restore has been logged and none has worked since.
  bool failure_logged_ = false;
};

} // namespace tindrell::tunnel
