/*
 * Takes the device out of the state before any request is sent, then tries to delete it at the
 * control plane, a second time only after a 401.
 */
#include "main/device_removal.hpp"

#include <utility>

namespace tindrell::daemon {

void remove_device(DaemonState &state) {
  std::optional<std::string> account = state.store.account_number;
  std::optional<DeviceKey> device = std::exchange(state.store.device, std::nullopt);
  if (!account || !device) return;

  api::ApiClient &client = state.api;
  std::string url = api::device_url(client, device->id);
  auto token = api::get_token(client, *account);
  if (!token) return;
  auto deleted = api::delete_device(url, client, *token);
  if (deleted.ok() || !deleted.error().is_status(401)) return;
  // Dropped first, so that the second attempt does not go out with the token just refused.
  api::forget_token(client);
  auto fresh = api::get_token(client, *account);
  if (fresh) (void)api::delete_device(url, client, *fresh);
}

} // namespace tindrell::daemon
