/*
 * Tracks the loaded rules, the live packet filter reference and the list of recorded tokens, and
 * moves all three together as rules are loaded, lifted or left for a restart. block and guard load
 * the rules first and, if that yields a new token, put it on record through write_down before hold
 * swaps it in for the old reference. The save callback returns nothing that is looked at, and it
 * runs only when write_down adds a token.
 */
#include "tunnel/kill_switch_owner.hpp"

#include <algorithm>
#include <utility>

namespace tindrell::tunnel {

KillSwitch KillSwitch::holding(PfReference reference, Rules rules) {
  KillSwitch owner;
  owner.rules_ = rules;
  // Must come before the move on the next line, which hands the reference over to live_.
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
  // Runs while live_ is still this object's own, so its reference is kept rather than dropped by
  // the assignment below.
  keep_across_restart();
  rules_ = std::exchange(other.rules_, Rules::none);
  live_ = std::exchange(other.live_, std::nullopt);
  stored_ = std::exchange(other.stored_, {});
  return *this;
}

std::optional<std::string> KillSwitch::held() const {
  if (!live_) return std::nullopt;
  return live_->token();
}

void KillSwitch::write_down(const std::string &token, const SaveRecord &save) {
  // A token already listed is neither added twice nor saved again.
  if (std::find(stored_.begin(), stored_.end(), token) != stored_.end()) return;
  stored_.push_back(token);
  if (save) save();
}

void KillSwitch::give_back() {
  if (!live_) return;
  // The token is read from live_ here, so this has to happen before the reset.
  std::erase(stored_, live_->token());
  live_->release();
  live_.reset();
}

void KillSwitch::give_back_recorded(ProgramRunner &runner, const std::string &token) {
  // The live reference is released through its own object, which is then dropped; any other token
  // is known only by its text and goes through the runner. The record is the caller's to update.
  if (live_ && live_->token() == token) {
    live_->release();
    live_.reset();
  } else {
    release_pf_token(runner, token);
  }
}

void KillSwitch::hold(ProgramRunner &runner, const std::string &token) {
  if (live_ && live_->token() == token) return;
  give_back();
  live_.emplace(runner, token);
}

Result<void> KillSwitch::block(ProgramRunner &runner, const std::vector<RelayPass> &relays, bool local_network,
                               const SaveRecord &save) {
  auto loaded = write_startup_block(runner, relays, local_network);
  if (!loaded) return std::move(loaded).take_error();
  rules_ = Rules::block;
  if (std::optional<std::string> fresh = std::move(*loaded)) {
    // On record before the old references go, and the new rules in place
    // before them, so that neither a crash nor traffic slips in between.
    write_down(*fresh, save);
    // The record becomes just the fresh token while the loop walks the old list. With {A, B, C}
    // after write_down, C fresh and B live, A is released by token, B through live_, and C is
    // skipped. live_ is then empty, so hold only has to take up C.
    for (const std::string &old : std::exchange(stored_, {*fresh}))
      if (old != *fresh) give_back_recorded(runner, old);
    hold(runner, *fresh);
  } else if (!live_ && !stored_.empty()) {
    // No new reference was taken and none is live, so the newest token on record is taken up as
    // the live one.
    live_.emplace(runner, stored_.back());
  }
  return {};
}

Result<void> KillSwitch::guard(ProgramRunner &runner, const std::string &interface,
                               const std::vector<RelayPass> &relays, bool local_network, const SaveRecord &save) {
  auto loaded = write_block_rules(runner, interface, relays, local_network);
  if (!loaded) return std::move(loaded).take_error();
  rules_ = Rules::tunnel;
  if (std::optional<std::string> fresh = std::move(*loaded)) {
    write_down(*fresh, save);
    // The old reference goes only now, with the new token on record. Without a fresh token, the
    // live reference and the record stay untouched.
    hold(runner, *fresh);
  }
  return {};
}

void KillSwitch::tunnel_gone() {
  if (rules_ == Rules::tunnel) rules_ = Rules::block;
}

void KillSwitch::lift(ProgramRunner &runner) {
  flush_anchor(runner, std::nullopt);
  give_back();
  rules_ = Rules::none;
}

void KillSwitch::keep_across_restart() {
  if (live_) {
    // The empty save means the token is added in memory only, if it is missing. It has to be read
    // before keep() consumes the reference.
    write_down(live_->token(), {});
    (void)std::move(*live_).keep();
    live_.reset();
  }
  rules_ = Rules::none;
}

void KillSwitch::release_stored(ProgramRunner &runner) {
  // The record is emptied first and the loop walks the old list; rules_ is not touched.
  for (const std::string &token : std::exchange(stored_, {}))
    give_back_recorded(runner, token);
  live_.reset();
}

} // namespace tindrell::tunnel
