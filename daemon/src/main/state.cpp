/*
 * Keeps the shared daemon state behind one mutex and a copy of its status behind a smaller one.
 * SharedState::lock hands out a Guard; when the Guard goes, it publishes a fresh status to the
 * StatusBoard, or poisons the board if an exception is unwinding. A long wait runs through
 * without_lock, which frees the mutex and takes it back, while the wish counter tells the waiter
 * whether a newer request has replaced its own.
 */
#include "main/state.hpp"

#include <exception>

#include "crypto/secret.hpp"
#include "main/status_view.hpp"

namespace tindrell::daemon {

std::atomic<bool> CANCEL_REQUESTED{false};

// Declaring this destructor leaves the struct without an implicit move, so std::move on a
// DeviceKey copies and the source still wipes its own strings.
DeviceKey::~DeviceKey() {
  crypto::secure_zero(private_key.data(), private_key.size());
  if (pending_private_key) crypto::secure_zero(pending_private_key->data(), pending_private_key->size());
}

TunnelIdentity tunnel_identity(const tunnel::LiveTunnel &live) {
  TunnelIdentity identity;
  if (live.engine) {
    identity.engine = live.engine->handle.get();
    identity.name = live.engine->name;
  }
  identity.up_since = live.up_since;
  return identity;
}

void StatusBoard::publish(Status status) {
  // The record is built before the mutex is taken, so the locked part is just a pointer swap.
  auto record = std::make_shared<const Status>(std::move(status));
  std::lock_guard lock(mutex_);
  status_.swap(record);
  // The old record goes after the mutex: a reader never waits for a free.
}

void StatusBoard::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

Result<Status> StatusBoard::read() const {
  std::shared_ptr<const Status> record;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail("poisoned");
    record = status_;
  }
  // Copied after the mutex is released; the shared pointer keeps the record alive even if publish
  // swaps in a new one meanwhile.
  return *record;
}

void publish_status(const DaemonState &state) {
  if (state.status_board) state.status_board->publish(status_record(state));
}

SharedState::SharedState(DaemonState state) : state_(std::move(state)) {
  // Both pointers lead into this object, so it must stay at one address.
  state_.status_board = &board_;
  state_.shared = this;
  wish_.store(state_.wish);
  publish_status(state_);
}

SharedState::Guard::Guard(SharedState &owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

SharedState::Guard::~Guard() {
  if (!lock_.owns_lock()) return;
  // Counts are compared so that a guard taken during unwinding does not poison by itself: entered
  // at 1 and left at 1 is normal, left at 2 poisons. The mutex is still held here, since lock_ is
  // destroyed after this body.
  if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
  try {
    if (owner_->poisoned_)
      owner_->board_.poison();
    else
      publish_status(owner_->state_);
  } catch (...) {
    // Out of memory: the record before stays up until the next release.
  }
}

Result<SharedState::Guard> SharedState::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (poisoned_) return fail("poisoned");
  return Guard(*this, std::move(lock));
}

std::optional<Result<SharedState::Guard>> SharedState::try_lock() {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (poisoned_) return Result<Guard>(fail("poisoned"));
  return Result<Guard>(Guard(*this, std::move(lock)));
}

bool SharedState::let_go_during(const std::function<void()> &wait) {
  publish_status(state_);
  // The holder's guard still counts the mutex as its own: it is back in
  // hand before that guard can let go of it.
  struct Relock {
    std::mutex &mutex;
    ~Relock() { mutex.lock(); }
  };
  mutex_.unlock();
  {
    // The inner scope ends before poisoned_ is read below, so that read happens with the mutex
    // held again.
    Relock relock{mutex_};
    wait();
  }
  return !poisoned_;
}

bool connect_waiting(const DaemonState &state) { return state.connects_away.contains(state.wish); }

std::uint64_t new_wish(DaemonState &state) {
  ++state.wish;
  if (state.shared) state.shared->set_wish(state.wish);
  return state.wish;
}

bool supersede_waits(DaemonState &state) {
  // Must be asked before the count moves: with wish 4 and a waiter on 4 this is true, but once the
  // wish is 5 that waiter no longer matches.
  const bool stood = connect_waiting(state);
  (void)new_wish(state);
  return stood;
}

bool wish_moved(const DaemonState &state, std::uint64_t wish) { return state.shared && state.shared->wish() != wish; }

bool without_lock(DaemonState &state, const std::function<void()> &wait) {
  if (!state.shared) {
    wait();
    return true;
  }
  return state.shared->let_go_during(wait);
}

} // namespace tindrell::daemon
