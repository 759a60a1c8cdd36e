/*
 * Compares two successive status answers and gives a text for two changes only: Connected to
 * Error, and Error to Connected.
 */
#include "core/notifications.hpp"

#include "tindrell/product.hpp"

namespace tindrell::app {

std::optional<std::string> status_notification(const std::optional<StatusOutcome> &before, const StatusOutcome &now,
                                               std::uint32_t pending_requests) {
  // The first answer has nothing before it to compare with, so it never notifies.
  if (pending_requests > 0 || !before) return std::nullopt;
  const Status *old_status = std::get_if<Status>(&*before);
  const Status *new_status = std::get_if<Status>(&now);
  if (!old_status || !new_status) return std::nullopt;

  const Tunnel &was = old_status->tunnel;
  const Tunnel &is = new_status->tunnel;
  if (was.is<Tunnel::Connected>()) {
    if (const auto *error = is.get<Tunnel::Error>()) {
      // Blocking is read from the new status, and this text then takes the place of the tunnel's
      // own error message.
      if (new_status->blocking) {
        return "Connection lost. Internet is blocked by the kill switch while " + std::string(BRAND) + " reconnects.";
      }
      return "Connection lost: " + error->message;
    }
  }
  if (was.is<Tunnel::Error>()) {
    if (const auto *connected = is.get<Tunnel::Connected>()) {
      return "Reconnected \u00b7 " + connected->city + ", " + connected->country;
    }
  }
  return std::nullopt;
}

} // namespace tindrell::app
