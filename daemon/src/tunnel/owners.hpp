// The owners of what a tunnel changes on the machine, seen together: the
// running tunnel, the kill switch's rules and the DNS override. How they move
// together is written here, once, and every path that brings a tunnel up,
// takes one down or lifts the rules goes through it: the tunnel drops and
// its rules stay as a block; the machine's DNS servers come back as soon as
// no tunnel and no rules hold them to the tunnel's.
//
// What each operation does to each of them ("back": the machine's own DNS
// servers are put back, unless a tunnel or rules still hold the tunnel's):
//
//   operation            tunnel                 rules                      DNS
//   drop_tunnel          goes                   a tunnel's stay, block     back
//   lift                 stays                  go, anchor emptied         back
//   lift_unwanted_block  none held              a block goes, setting off  back
//   drop_all             goes, after its rules  go                         back
//   keep_across_restart  goes                   stay, reference on record  stays, backup on record
//   settle_dns           -                      -                          back
//   For a tunnel being brought up, not yet held:
//   load_rules           being built            guard it, or go            stays, for the new tunnel
//   point_dns            being built            -                          the tunnel's, backup saved first
//   drop_unfinished      the half-built goes    a tunnel's stay, block     stays, for the caller to settle
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/commands.hpp"
#include "tunnel/dns_override.hpp"
#include "tunnel/kill_switch.hpp"
#include "tunnel/live_tunnel.hpp"
#include "tunnel/save.hpp"

namespace tindrell::tunnel {

// What a bring-up or a connect returns when a newer wish took the state
// while it waited without the lock; its caller shows nothing of it.
inline constexpr const char *SUPERSEDED_TEXT = "Superseded.";

class Owners {
public:
  // `save` writes the state down whenever the record of a reference or of
  // the DNS backup changes.
  Owners(std::optional<LiveTunnel> &tunnel, KillSwitch &kill_switch, DnsOverride &dns, ProgramRunner &runner, Save save)
      : tunnel_(tunnel), kill_switch_(kill_switch), dns_(dns), runner_(runner), save_(std::move(save)) {}

  // The tunnel goes; rules loaded for it stay and block.
  void drop_tunnel();

  // The rules go, the anchor emptied whatever it held.
  void lift();

  // The setting is off and a block (rules, no tunnel) is still loaded: it is
  // lifted, since rules kept for a connection the kill switch no longer asks
  // to guard would hold traffic back until a restart. Whether it was.
  bool lift_unwanted_block(bool kill_switch_on);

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

  // The bring-up's steps, run through the bring-up's own runner. The rules
  // for the tunnel on `interface` when `wanted`, else none; the machine's
  // DNS servers stay held either way, for the new tunnel to take over or for
  // whoever gives up on it to put back. On failure the rules are as before.
  Result<void> load_rules(ProgramRunner &runner, const std::string &interface, const std::vector<RelayPass> &relays,
                          bool local_network, bool wanted);

  // The machine's DNS pointed at the tunnel's servers; see
  // `DnsOverride::apply`. The save's error when the backup could not be
  // saved, nothing changed.
  Result<bool> point_dns(ProgramRunner &runner, std::string_view server4, std::string_view server6,
                         const DnsOverride::ServerSets &tunnel_sets);

  // A tunnel that never came up goes; rules loaded for it stay and block.
  void drop_unfinished(LiveTunnel tunnel);

  // How a bring-up waits without the state lock: runs the wait with the lock
  // let go, and says afterwards whether the bring-up still stands (false: a
  // newer wish took the state meanwhile, and the bring-up touches nothing
  // more). None: the wait runs with whatever is held, as in a state of its
  // own.
  using Away = std::function<bool(const std::function<void()> &wait)>;
  // `stop`, looked at without the lock, turns true once the bring-up no
  // longer stands: its waits end then instead of at their time limits.
  using StopCheck = std::function<bool()>;
  void let_waits_go_by(Away away, StopCheck stop = {}) {
    away_ = std::move(away);
    stop_ = std::move(stop);
  }
  // A wait running without the lock may end: the bring-up was superseded.
  bool stopped() const { return stop_ && stop_(); }

  // `wait` without the lock, when the owners were told how; whether the
  // bring-up still stands.
  bool away(const std::function<void()> &wait);
  // The same with the tunnel being built held as the running one while the
  // lock is let go, so that whatever takes the state meanwhile (a
  // disconnect, a rebuild) takes it down with its rules as any tunnel. Back
  // in `tunnel` when the bring-up still stands; else it is no longer the
  // bring-up's.
  bool away_holding(LiveTunnel &tunnel, const std::function<void()> &wait);

  const KillSwitch &kill_switch() const { return kill_switch_; }
  const DnsOverride &dns() const { return dns_; }

private:
  // The held tunnel goes, as `take_down` takes any.
  void discard_tunnel();
  // Every tunnel goes this way: its rules stay and block.
  void take_down(LiveTunnel tunnel);

  std::optional<LiveTunnel> &tunnel_;
  KillSwitch &kill_switch_;
  DnsOverride &dns_;
  ProgramRunner &runner_;
  Save save_;
  Away away_;
  StopCheck stop_;
};

} // namespace tindrell::tunnel
