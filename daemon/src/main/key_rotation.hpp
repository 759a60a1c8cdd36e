// The supervisor's rotation seam as the service wires it: the stored device
// key rotated against the control plane, each outcome turned into what the
// supervisor does next.
#pragma once

#include "crypto/random.hpp"
#include "main/clock.hpp"
#include "main/rotation.hpp"
#include "main/services.hpp"

namespace tindrell::daemon {

// What a rotation outcome asks of the supervisor.
RotationStep rotation_step(const RotationOutcome &outcome);

// `clock` and `random` outlive the seam.
KeyRotation key_rotation(const Clock &clock, crypto::RandomSource &random);

} // namespace tindrell::daemon
