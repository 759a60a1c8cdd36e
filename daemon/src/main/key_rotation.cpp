#include "main/key_rotation.hpp"

#include <type_traits>
#include <variant>

namespace tindrell::daemon {

RotationStep rotation_step(const RotationOutcome &outcome) {
  return std::visit(
      [](const auto &o) -> RotationStep {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, RotationOutcome::Rotated>)
          return {RotationStep::Kind::Rotated, crypto::SecretText(o.device.private_key)};
        else if constexpr (std::is_same_v<O, RotationOutcome::NoDevice>)
          return {RotationStep::Kind::Nothing, {}};
        else
          return {RotationStep::Kind::RetryLater, {}};
      },
      outcome.value);
}

KeyRotation key_rotation(const Clock &clock, crypto::RandomSource &random) {
  return {
      .due = [](const DaemonState &state,
                std::uint64_t now) { return state.store.device && rotation_due(*state.store.device, now); },
      .rotate = [&clock, &random](DaemonState &state,
                                  const std::string &account) { return rotation_step(rotate_key(state, account, clock, random)); },
  };
}

} // namespace tindrell::daemon
