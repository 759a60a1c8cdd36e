#include "main/state.hpp"

#include <exception>

namespace tindrell::daemon {

std::atomic<bool> CANCEL_REQUESTED{false};

SharedState::Guard::Guard(SharedState &owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

SharedState::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
}

Result<SharedState::Guard> SharedState::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (poisoned_) return fail("poisoned");
  return Guard(*this, std::move(lock));
}

} // namespace tindrell::daemon
