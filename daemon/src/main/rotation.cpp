#include "main/rotation.hpp"

#include <optional>
#include <utility>

#include "api/client.hpp"
#include "crypto/base64.hpp"
#include "crypto/hex.hpp"
#include "crypto/keypair.hpp"
#include "crypto/secret.hpp"
#include "crypto/x25519.hpp"
#include "main/state_file.hpp"

namespace tindrell::daemon {

namespace {

// Why telling the control plane of the key did not work: the token could not
// be had, or the key request itself failed.
struct KeyRequestFailure {
  bool token = false;
  api::ApiFailure failure;
};

std::optional<KeyRequestFailure> send_key(api::ApiClient &client, std::string_view account_number,
                                          const std::string &url, const std::string &public_key) {
  auto token = api::get_token(client, account_number);
  if (!token) return KeyRequestFailure{true, token.failure()};
  auto sent = api::put_device_key(url, public_key, client, *token);
  if (sent) return std::nullopt;
  if (!sent.failure().is_status(401)) return KeyRequestFailure{false, sent.failure()};

  api::forget_token(client);
  auto fresh = api::get_token(client, account_number);
  if (!fresh) return KeyRequestFailure{true, fresh.failure()};
  auto again = api::put_device_key(url, public_key, client, *fresh);
  if (again) return std::nullopt;
  return KeyRequestFailure{false, again.failure()};
}

// The private key text to offer: the pending one again when it is usable,
// else a new one. A pending key that is not a key at all (a damaged file)
// would fail every attempt for ever, so it is dropped for good here.
Result<std::string> choose_private_key(DaemonState &state, DeviceKey &device, crypto::RandomSource &random) {
  if (device.pending_private_key) {
    // Decoded only to see that it is a key: the bytes are not kept.
    if (auto decoded = crypto::hex_decode_key(*device.pending_private_key)) {
      crypto::secure_zero(decoded->data(), decoded->size());
      return *device.pending_private_key;
    }
    device.pending_private_key.reset();
    state.store.device->pending_private_key.reset();
    save_store(state);
  }
  auto pair = crypto::generate_keypair(random);
  if (!pair) return std::move(pair).take_error();
  return std::move(pair->private_key);
}

Result<std::string> public_key_of(const std::string &private_key) {
  auto decoded = crypto::hex_decode_key(private_key);
  if (!decoded) return fail("invalid stored key");
  crypto::SecretBytes<32> raw;
  raw.bytes = *decoded;
  crypto::secure_zero(decoded->data(), decoded->size());
  auto public_key = crypto::x25519_public_key(raw.span());
  if (!public_key) return std::move(public_key).take_error();
  return crypto::base64_encode(*public_key);
}

} // namespace

bool rotation_due(const DeviceKey &device, std::uint64_t now) {
  if (device.pending_private_key) return true;
  std::uint64_t age = now > device.rotated_at ? now - device.rotated_at : 0;
  return age >= ROTATION_PERIOD;
}

RotationOutcome rotate_key(DaemonState &state, std::string_view account_number, const Clock &clock,
                           crypto::RandomSource &random) {
  if (!state.store.device) return {RotationOutcome::NoDevice{}};
  DeviceKey device = *state.store.device;

  auto private_key = choose_private_key(state, device, random);
  if (!private_key) return {RotationOutcome::Failed{private_key.error()}};
  auto public_key = public_key_of(*private_key);
  if (!public_key) return {RotationOutcome::Failed{public_key.error()}};

  // Phase 1. The control plane may take the key while its answer is lost; if
  // the key were not on disk by then, a crash would leave a device whose
  // only key nobody has.
  state.store.device->pending_private_key = *private_key;
  if (!save_store(state)) {
    state.store.device = device;
    return {RotationOutcome::Deferred{}};
  }

  api::ApiClient &client = state.api;
  auto failure = send_key(client, account_number, api::device_url(client, device.id), *public_key);
  if (!failure) {
    DeviceKey rotated = device;
    rotated.private_key = *private_key;
    rotated.pending_private_key.reset();
    rotated.rotated_at = clock.unix_now();
    state.store.device = rotated;
    save_store(state);
    return {RotationOutcome::Rotated{std::move(rotated)}};
  }

  if (std::holds_alternative<api::ApiFailure::Network>(failure->failure.kind)) return {RotationOutcome::Deferred{}};
  // Only the device's own URL can say that the device is gone; the token
  // endpoint's statuses say nothing about it, nor about the key.
  if (failure->token) return {RotationOutcome::Failed{api::api_error_text(failure->failure)}};
  if (failure->failure.is_status(404)) {
    state.store.device.reset();
    save_store(state);
    return {RotationOutcome::NoDevice{}};
  }
  state.store.device->pending_private_key.reset();
  save_store(state);
  return {RotationOutcome::Failed{api::api_error_text(failure->failure)}};
}

} // namespace tindrell::daemon
