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

Result<void, KeyRequestFailure> send_key(api::ApiClient &client, std::string_view account_number,
                                         const std::string &url, const std::string &public_key) {
  auto token = api::get_token(client, account_number);
  if (!token) return KeyRequestFailure{true, token.error()};
  auto sent = api::put_device_key(url, public_key, client, *token);
  if (sent) return {};
  if (!sent.error().is_status(401)) return KeyRequestFailure{false, sent.error()};

  api::forget_token(client);
  auto fresh = api::get_token(client, account_number);
  if (!fresh) return KeyRequestFailure{true, fresh.error()};
  auto again = api::put_device_key(url, public_key, client, *fresh);
  if (again) return {};
  return KeyRequestFailure{false, again.error()};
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

Result<RotationCall, RotationOutcome> rotation_call(DaemonState &state, std::string_view account_number,
                                                    crypto::RandomSource &random) {
  if (!state.store.device) return RotationOutcome{RotationOutcome::NoDevice{}};
  DeviceKey device = *state.store.device;

  auto private_key = choose_private_key(state, device, random);
  if (!private_key) return RotationOutcome{RotationOutcome::Failed{private_key.error()}};
  auto public_key = public_key_of(*private_key);
  if (!public_key) return RotationOutcome{RotationOutcome::Failed{public_key.error()}};

  // Phase 1. The control plane may take the key while its answer is lost; if
  // the key were not on disk by then, a crash would leave a device whose
  // only key nobody has.
  state.store.device->pending_private_key = *private_key;
  if (!save_store(state)) {
    state.store.device = device;
    return RotationOutcome{RotationOutcome::Deferred{}};
  }

  RotationCall call;
  call.account = std::string(account_number);
  call.client = state.api;
  call.token_before = state.api.token;
  call.device_id = device.id;
  call.private_key = crypto::SecretText(*private_key);
  crypto::secure_zero(private_key->data(), private_key->size());
  call.public_key = std::move(*public_key);
  return call;
}

void run_rotation_call(RotationCall &call) {
  call.answer = send_key(call.client, call.account, api::device_url(call.client, call.device_id), call.public_key);
}

std::optional<RotationOutcome> apply_rotation_call(DaemonState &state, RotationCall call, const Clock &clock) {
  // Whatever the control plane said is of a key the record no longer waits
  // for; the record's own pending key, if any, is offered on the next try.
  const std::optional<DeviceKey> &stored = state.store.device;
  if (!call.answer || state.store.account_number != call.account || !stored || stored->id != call.device_id ||
      stored->pending_private_key != call.private_key.view())
    return std::nullopt;
  // The token the call fetched serves the next request, unless another was
  // fetched or dropped meanwhile.
  if (state.api.token == call.token_before) {
    state.api.token = call.client.token;
    state.api.token_obtained_at = call.client.token_obtained_at;
  }

  if (*call.answer) {
    DeviceKey rotated = *stored;
    rotated.private_key = std::string(call.private_key.view());
    rotated.pending_private_key.reset();
    rotated.rotated_at = clock.unix_now();
    state.store.device = rotated;
    save_store(state);
    return RotationOutcome{RotationOutcome::Rotated{std::move(rotated)}};
  }

  const KeyRequestFailure &failure = call.answer->error();
  if (std::holds_alternative<api::ApiFailure::Network>(failure.failure.kind))
    return RotationOutcome{RotationOutcome::Deferred{}};
  // Only the device's own URL can say that the device is gone; the token
  // endpoint's statuses say nothing about it, nor about the key.
  if (failure.token) return RotationOutcome{RotationOutcome::Failed{api::api_error_text(failure.failure)}};
  if (failure.failure.is_status(404)) {
    state.store.device.reset();
    save_store(state);
    return RotationOutcome{RotationOutcome::NoDevice{}};
  }
  state.store.device->pending_private_key.reset();
  save_store(state);
  return RotationOutcome{RotationOutcome::Failed{api::api_error_text(failure.failure)}};
}

RotationOutcome rotate_key(DaemonState &state, std::string_view account_number, const Clock &clock,
                           crypto::RandomSource &random) {
  auto call = rotation_call(state, account_number, random);
  if (!call) return std::move(call).take_error();
  run_rotation_call(*call);
  // With the lock held throughout nothing changed meanwhile; only a key sent
  // for an account other than the one logged in is dropped, and offered
  // again as the pending key.
  if (auto outcome = apply_rotation_call(state, std::move(*call), clock)) return std::move(*outcome);
  return {RotationOutcome::Deferred{}};
}

} // namespace tindrell::daemon
