/*
 * Splits a key rotation into steps that separate the state from the network call: `begin` builds
 * the call from the state, `send` runs it without being given the state, and `finish` applies the
 * result. Outcomes from either end become a step through `rotation_step`.
 */
#include "main/key_rotation.hpp"

#include <type_traits>
#include <variant>

namespace tindrell::daemon {

RotationStep rotation_step(const RotationOutcome &outcome) {
  return std::visit(
      [](const auto &o) -> RotationStep {
        using O = std::decay_t<decltype(o)>;
        // The outcome is only borrowed, so the new private key goes into a `SecretText` of its
        // own. Outcomes other than these two are tried again later.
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
      .begin = [&random](DaemonState &state, const std::string &account) -> std::variant<RotationCall, RotationStep> {
        auto call = rotation_call(state, account, random);
        // The error here is itself an outcome, so a call that cannot be built is mapped like one
        // that was sent.
        if (!call) return rotation_step(std::move(call).take_error());
        return std::move(*call);
      },
      .send = [](RotationCall &call) { run_rotation_call(call); },
      .finish = [&clock](DaemonState &state, RotationCall call) -> RotationStep {
        auto outcome = apply_rotation_call(state, std::move(call), clock);
        if (!outcome) return {};
        return rotation_step(*outcome);
      },
  };
}

} // namespace tindrell::daemon
