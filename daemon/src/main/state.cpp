#include "main/state.hpp"

#include <exception>

#include "crypto/secret.hpp"

namespace tindrell::daemon {

std::atomic<bool> CANCEL_REQUESTED{false};

DeviceKey::~DeviceKey() {
  crypto::secure_zero(private_key.data(), private_key.size());
  if (pending_private_key) crypto::secure_zero(pending_private_key->data(), pending_private_key->size());
}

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
