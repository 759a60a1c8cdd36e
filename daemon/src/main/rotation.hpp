// Replacing the device's WireGuard key every four days, in two phases that a
// crash between them cannot break: the new key is saved as pending before
// the control plane hears of it, and becomes the device key only once the
// control plane has taken it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/random.hpp"
#include "main/clock.hpp"
#include "main/state.hpp"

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

// Runs with the state lock held, control-plane requests included, so that no
// other thread sees a half-written record and no two rotations overlap.
// Writes nothing to standard error.
RotationOutcome rotate_key(DaemonState &state, std::string_view account_number, const Clock &clock,
                           crypto::RandomSource &random);

} // namespace tindrell::daemon
