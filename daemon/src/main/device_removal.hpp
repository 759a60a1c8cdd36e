// Forgetting the device at logout and before a new login.
#pragma once

#include "main/state.hpp"

namespace tindrell::daemon {

// Takes the stored device out of the state, whatever follows, and asks the
// control plane to delete it (once more with a fresh token after a 401).
// Every outcome is dropped: the caller saves the state and carries on, so a
// device the control plane could not delete stays registered there. Sends
// nothing when no account number or no device was held.
void remove_device(DaemonState &state);

} // namespace tindrell::daemon
