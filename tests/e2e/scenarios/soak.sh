#!/usr/bin/env bash
# The fault-injection soak, short: a fixed seed and a random one (printed),
# each a fresh rig with 40 s of faults and user actions, the recovery check
# and the final stop. `tests/e2e/soak --minutes N` is the long run.
set -euo pipefail
exec python3 "$(dirname "$0")/../soak" --ci
