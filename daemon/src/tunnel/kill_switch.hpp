// The one owner of the kill switch on the machine: the rules in our anchor,
// the packet filter's enable reference that keeps them working, and the
// record of every reference taken and not yet given back, which the state
// file keeps so that one taken just before a crash can still be released.
// Callers ask for the state they want; no reference ever leaves this class.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tindrell/result.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/pf_reference.hpp"
#include "tunnel/pf_rules.hpp"
#include "tunnel/save.hpp"

namespace tindrell::tunnel {

// The record is saved before a reference is taken (the intent), the moment
// it is taken (its token), and before one is given back (struck off): a
// crash at any point leaks at most the one reference being taken or given
// back, and never leaves on record one already given back, whose value pf
// may by then have handed to another program. Only whether the save worked
// matters here: its error is the save's to report.
class KillSwitch {
public:
  KillSwitch() = default;
  // The references an earlier run left on record, oldest first.
  explicit KillSwitch(std::vector<std::string> stored) : stored_(std::move(stored)) {}
  // Rules loaded without a tunnel and kept on by `reference`, as a start-up
  // block leaves them.
  static KillSwitch holding_block(PfReference reference);
  // Rules loaded for a tunnel and kept on by `reference`, as a guard leaves
  // them.
  static KillSwitch holding_tunnel_rules(PfReference reference);

  // Going away, the kill switch leaves the reference it holds on record
  // rather than give it back under rules that may still be loaded: the next
  // start releases it.
  KillSwitch(KillSwitch &&) noexcept = default;
  KillSwitch &operator=(KillSwitch &&other) noexcept;
  KillSwitch(const KillSwitch &) = delete;
  KillSwitch &operator=(const KillSwitch &) = delete;
  ~KillSwitch() { keep_across_restart(); }

  // Loads the rules without a tunnel and takes a reference. A new one is
  // on record before every older one is given back; without one, the newest
  // on record is what keeps the packet filter on under the new rules. On
  // failure nothing changes: the old rules may still be loaded.
  Result<void> block(ProgramRunner &runner, const std::vector<RelayPass> &relays, bool local_network, const Save &save);

  // Loads the rules for a tunnel on `interface`. The reference they took
  // replaces the one held, which is given back once the new one is on
  // record; without a new one the one held stays. On failure nothing
  // changes.
  Result<void> guard(ProgramRunner &runner, const std::string &interface, const std::vector<RelayPass> &relays,
                     bool local_network, const Save &save);

  // The tunnel went but its rules stay, and now block.
  void tunnel_gone();

  // Empties the anchor, whatever was held, and gives the reference back.
  void lift(ProgramRunner &runner, const Save &save);

  // The stop of a service whose rules must hold: the reference stays on
  // record for the next start, which gives it back once its own rules are in.
  void keep_across_restart();

  // A start that keeps no rules: every reference on record is given back.
  void release_stored(ProgramRunner &runner, const Save &save);

  // Rules are loaded and no tunnel is up.
  bool blocking() const { return rules_ == Rules::block; }
  // Rules are loaded for a tunnel.
  bool guarding() const { return rules_ == Rules::tunnel; }
  // The token of the reference held.
  std::optional<std::string> held() const;
  // Every reference taken and not given back, oldest first.
  const std::vector<std::string> &stored() const { return stored_; }
  // A reference is being taken and its token is not on record yet: found in
  // a record after a crash, it was perhaps taken and cannot be named.
  bool taking() const { return taking_; }

private:
  enum class Rules { none, block, tunnel };

  static KillSwitch holding(PfReference reference, Rules rules);

  // The intent before the enable step, and what it gave after it.
  BeforeEnable record_intent(const Save &save);
  void write_down(const std::optional<std::string> &token, const Save &save);
  // Off the record, on disk; false when the record could not be saved, and
  // the token stays on record.
  bool strike(const std::string &token, const Save &save);
  // The reference held goes off the record, then back.
  void give_back(ProgramRunner &runner, const Save &save);
  // A reference on record goes off it, then back, through the live one when
  // it is that. False when it could not be struck off.
  bool give_back_recorded(ProgramRunner &runner, const std::string &token, const Save &save);
  // Every reference on record but `keeping`, oldest first, each as
  // `give_back_recorded`. The first that cannot be struck off stops the
  // rest: the record cannot be written, and they stay on it for a later
  // start.
  void give_back_all_recorded(ProgramRunner &runner, const std::optional<std::string> &keeping, const Save &save);
  void hold(ProgramRunner &runner, const std::string &token, const Save &save);

  Rules rules_ = Rules::none;
  std::optional<PfReference> live_; // its token is on record
  std::vector<std::string> stored_;
  bool taking_ = false;
};

} // namespace tindrell::tunnel
