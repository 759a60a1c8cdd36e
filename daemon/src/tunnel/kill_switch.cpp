/*
 * Keeps three things in step: which rules are loaded (rules_), the reference in use (live_) and
 * the tokens on record (stored_, oldest first). Taking a reference runs through record_intent
 * before the enable step, write_down once its token is known, and hold, which makes it the live
 * one. Giving one back runs the other way: strike saves the shorter record first, and only then is
 * the reference released. A failed save never fails block or guard; only strike acts on it.
 */
#include "tunnel/kill_switch.hpp"

#include <algorithm>
#include <utility>

namespace tindrell::tunnel {

// The token is read before the reference is moved into live_, so a new owner starts with its live
// token already on record.
KillSwitch KillSwitch::holding(PfReference reference, Rules rules) {
  KillSwitch owner;
  owner.rules_ = rules;
  owner.stored_ = {reference.token()};
  owner.live_.emplace(std::move(reference));
  return owner;
}

KillSwitch KillSwitch::holding_block(PfReference reference) { return holding(std::move(reference), Rules::block); }

KillSwitch KillSwitch::holding_tunnel_rules(PfReference reference) {
  return holding(std::move(reference), Rules::tunnel);
}

KillSwitch &KillSwitch::operator=(KillSwitch &&other) noexcept {
  if (this == &other) return *this;
  // The reference held so far is let go through keep(), not released, before the fields are
  // overwritten. The exchanges leave `other` without a live reference, so its destructor has
  // nothing to keep.
  keep_across_restart();
  rules_ = std::exchange(other.rules_, Rules::none);
  live_ = std::exchange(other.live_, std::nullopt);
  stored_ = std::exchange(other.stored_, {});
  taking_ = std::exchange(other.taking_, false);
  return *this;
}

std::optional<std::string> KillSwitch::held() const {
  if (!live_) return std::nullopt;
  return live_->token();
}

BeforeEnable KillSwitch::record_intent(const Save &save) {
  // The callback holds `this` and `save` by reference, so it may only run while the block or guard
  // call that made it is still on the stack.
  return [this, &save] {
    taking_ = true;
    // Unsaved, the intent is lost with a crash, as the reference would be
    // without it; the rules must not wait for the disk.
    if (save) (void)save();
  };
}

void KillSwitch::write_down(const std::optional<std::string> &token, const Save &save) {
  // A raised intent counts as a change in itself: after a failed load, called with no token, this
  // still saves the record with the intent cleared. If the enable step was never reached and there
  // is no new token, nothing is saved.
  bool changed = std::exchange(taking_, false);
  if (token && std::find(stored_.begin(), stored_.end(), *token) == stored_.end()) {
    stored_.push_back(*token);
    changed = true;
  }
  if (changed && save) (void)save();
}

bool KillSwitch::strike(const std::string &token, const Save &save) {
  auto at = std::find(stored_.begin(), stored_.end(), token);
  if (at == stored_.end()) return true;
  const auto index = at - stored_.begin();
  stored_.erase(at);
  if (!save || save().ok()) return true;
  // The token returns to its old index because the order matters: block takes stored_.back() as
  // the newest. With {A, B, C} and a failed save for B, the record is {A, B, C} again, not {A, C,
  // B}.
  stored_.insert(stored_.begin() + index, token);
  return false;
}

bool KillSwitch::give_back_recorded(ProgramRunner &runner, const std::string &token, const Save &save) {
  const bool live = live_ && live_->token() == token;
  const bool struck = strike(token, save);
  if (live) {
    if (struck) {
      live_->release();
    } else {
      (void)std::move(*live_).keep();
    }
    live_.reset();
  } else if (struck) {
    release_pf_token(runner, token);
  }
  return struck;
}

void KillSwitch::give_back_all_recorded(ProgramRunner &runner, const std::optional<std::string> &keeping,
                                        const Save &save) {
  // A copy: each one given back leaves the record.
  std::vector<std::string> tokens;
  for (const std::string &token : stored_)
    if (token != keeping) tokens.push_back(token);
  for (const std::string &token : tokens)
    if (!give_back_recorded(runner, token, save)) return;
}

void KillSwitch::give_back(ProgramRunner &runner, const Save &save) {
  if (live_) (void)give_back_recorded(runner, live_->token(), save);
}

void KillSwitch::hold(ProgramRunner &runner, const std::string &token, const Save &save) {
  // Without this return, a token that is already live would be struck off and released just before
  // being held again.
  if (live_ && live_->token() == token) return;
  give_back(runner, save);
  live_.emplace(runner, token);
}

Result<void> KillSwitch::block(ProgramRunner &runner, const std::vector<RelayPass> &relays, bool local_network,
                               const Save &save) {
  auto loaded = write_startup_block(runner, relays, local_network, record_intent(save));
  if (!loaded) {
    write_down(std::nullopt, save);
    return std::move(loaded).take_error();
  }
  rules_ = Rules::block;
  const std::optional<std::string> fresh = std::move(*loaded);
  // On record before the old references go, and the new rules in place
  // before them, so that neither a crash nor traffic slips in between.
  write_down(fresh, save);
  // With {A, B} on record, B live and C fresh, the record is first saved as {A, B, C}. A is then
  // released by its token, B through live_, and hold makes C live, leaving {C}. If striking A
  // fails, the loop stops there, but hold still tries B and makes C live.
  if (fresh) {
    give_back_all_recorded(runner, fresh, save);
    hold(runner, *fresh, save);
  } else if (!live_ && !stored_.empty()) {
    live_.emplace(runner, stored_.back());
  }
  return {};
}

Result<void> KillSwitch::guard(ProgramRunner &runner, const std::string &interface,
                               const std::vector<RelayPass> &relays, bool local_network, const Save &save) {
  auto loaded = write_block_rules(runner, interface, relays, local_network, record_intent(save));
  if (!loaded) {
    write_down(std::nullopt, save);
    return std::move(loaded).take_error();
  }
  rules_ = Rules::tunnel;
  const std::optional<std::string> fresh = std::move(*loaded);
  write_down(fresh, save);
  // Only the live reference is replaced here; other tokens on record stay until block or
  // release_stored goes through them.
  if (fresh) hold(runner, *fresh, save);
  return {};
}

void KillSwitch::tunnel_gone() {
  // Rules::none must stay as it is, or blocking() would report rules for a tunnel that had none
  // loaded.
  if (rules_ == Rules::tunnel) rules_ = Rules::block;
}

void KillSwitch::lift(ProgramRunner &runner, const Save &save) {
  flush_anchor(runner, std::nullopt);
  give_back(runner, save);
  rules_ = Rules::none;
}

void KillSwitch::keep_across_restart() {
  if (live_) {
    const std::string token = std::move(*live_).keep();
    if (std::find(stored_.begin(), stored_.end(), token) == stored_.end()) stored_.push_back(token);
    live_.reset();
  }
  rules_ = Rules::none;
}

void KillSwitch::release_stored(ProgramRunner &runner, const Save &save) {
  give_back_all_recorded(runner, std::nullopt, save);
  // Whatever could not be struck off stays on record, not given back.
  if (live_) (void)std::move(*live_).keep();
  live_.reset();
}

} // namespace tindrell::tunnel
