// Replacing the device's WireGuard key every four days, in two phases that a
// crash between them cannot break: the new key is saved as pending before
// the control plane hears of it, and becomes the device key only once the
// control plane has taken it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/client.hpp"
#include "crypto/random.hpp"
#include "crypto/secret_text.hpp"
#include "main/clock.hpp"
#include "main/state.hpp"
#include "tindrell/result.hpp"

namespace tindrell::daemon {

inline constexpr std::uint64_t ROTATION_PERIOD = 345'600; // 4 days in seconds

// A pending key is always due (the last attempt did not finish); otherwise
// due once ROTATION_PERIOD has passed since `rotated_at`, a time in the
// future counting as just now.
bool rotation_due(const DeviceKey &device, std::uint64_t now);

struct RotationOutcome {
  // The control plane took the new key: the stored record, as saved.
  struct Rotated {
    DeviceKey device;
    bool operator==(const Rotated &) const = default;
  };
  // No device is stored, or the control plane no longer knows it (dropped
  // and saved).
  struct NoDevice {
    bool operator==(const NoDevice &) const = default;
  };
  // The control plane could not be reached, or the pending key could not be
  // saved first: the held record stays in force.
  struct Deferred {
    bool operator==(const Deferred &) const = default;
  };
  // No key could be made, or the control plane refused it.
  struct Failed {
    std::string message;
    bool operator==(const Failed &) const = default;
  };

  std::variant<Rotated, NoDevice, Deferred, Failed> value;
  bool operator==(const RotationOutcome &) const = default;
};

// Why telling the control plane of the key did not work: the token could not
// be had, or the key request itself failed.
struct KeyRequestFailure {
  bool token = false;
  api::ApiFailure failure;
};

// The rotation in three steps, so that its control-plane calls (a token and
// the key, up to the API time-out each, twice after a 401) run without the
// state lock: the key chosen and saved under the lock, sent outside it, the
// answer applied under it again.
struct RotationCall {
  std::string account;
  api::ApiClient client; // a copy, sharing the connections
  std::optional<std::string> token_before;
  std::string device_id;
  crypto::SecretText private_key; // hex; on disk as the pending key
  std::string public_key;         // base64, what is sent
  // None before the run.
  std::optional<Result<void, KeyRequestFailure>> answer;
};

// With the lock held: the key to offer, saved as the pending key before
// anything is sent. Instead, when nothing is to be sent, the outcome: no
// device stored, no key could be made, or the pending key could not be saved.
Result<RotationCall, RotationOutcome> rotation_call(DaemonState &state, std::string_view account_number,
                                                    crypto::RandomSource &random);
// Without the lock.
void run_rotation_call(RotationCall &call);
// With the lock held: the answer applied as `rotate_key` applies it. None,
// with nothing changed, when the account, the device or its pending key is
// no longer the one the call was made for: a logout, a login or a connect
// that registered a new device meanwhile wins.
std::optional<RotationOutcome> apply_rotation_call(DaemonState &state, RotationCall call, const Clock &clock);

// The three steps at once, with the state lock held throughout: no other
// thread sees a half-written record and no two rotations overlap. Writes
// nothing to standard error.
RotationOutcome rotate_key(DaemonState &state, std::string_view account_number, const Clock &clock,
                           crypto::RandomSource &random);

} // namespace tindrell::daemon
