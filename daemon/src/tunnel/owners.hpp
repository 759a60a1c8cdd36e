// The owners of what a tunnel changes on the machine, seen together: the
// running tunnel, the kill switch's rules and the DNS override. How they move
// together is written here, once, and every path that takes a tunnel down or
// lifts the rules goes through it: the tunnel drops and its rules stay as a
// block; the machine's DNS servers come back as soon as no tunnel and no
// rules hold them to the tunnel's.
#pragma once

#include <optional>

#include "tunnel/commands.hpp"
#include "tunnel/dns_override.hpp"
#include "tunnel/kill_switch.hpp"
#include "tunnel/live_tunnel.hpp"

namespace tindrell::tunnel {

class Owners {
public:
  // `save` writes the state down once the DNS record has changed.
  Owners(std::optional<LiveTunnel> &tunnel, KillSwitch &kill_switch, DnsOverride &dns, ProgramRunner &runner, Save save)
      : tunnel_(tunnel), kill_switch_(kill_switch), dns_(dns), runner_(runner), save_(std::move(save)) {}

  // The tunnel goes; rules loaded for it stay and block.
  void drop_tunnel();

  // The rules go, the anchor emptied whatever it held.
  void lift();

  // Rules first, so that nothing leaves outside the tunnel while its routes
  // go; then the tunnel, then the machine's DNS servers.
  void drop_all();

  // The stop of a service whose rules must hold: the tunnel goes, the
  // reference stays on record for the next start, and the tunnel's DNS
  // servers stay with the rules, their backup on record.
  void keep_across_restart();

  // Puts the machine's DNS servers back when neither a tunnel nor rules hold
  // the tunnel's in place; whatever could not be put back stays held for the
  // next call. The state is saved when the record changed.
  void settle_dns();

private:
  void discard_tunnel();

  std::optional<LiveTunnel> &tunnel_;
  KillSwitch &kill_switch_;
  DnsOverride &dns_;
  ProgramRunner &runner_;
  Save save_;
};

} // namespace tindrell::tunnel
