#!/usr/bin/env bash
# The relay gets a new key while the service is connected behind the kill
# switch, and the control plane lists the new one. A reconnect behind the
# block starts from the held list with the old key and fails; the service
# must not retry that stale record for ever: once the held list has nothing
# left to try it asks the control plane again and reconnects with the new
# key.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

connected_with_kill_switch

rig_relay_stop
(umask 077 && wg genkey >"$RIG_DIR/relay.key")
wg pubkey <"$RIG_DIR/relay.key" >"$RIG_DIR/relay.pub"
python3 - "$RIG_DIR/relays.json" "$(cat "$RIG_DIR/relay.pub")" <<'PY'
import json, sys
path, key = sys.argv[1], sys.argv[2]
with open(path) as f:
    relays = json.load(f)
for relay in relays["relays"]:
    relay["public_key"] = key
with open(path, "w") as f:
    json.dump(relays, f)
PY
rig_relay_start
rekeyed_at=$SECONDS
say "relay re-keyed; the user reconnects"
cli connect >/dev/null 2>&1 || true
say "first attempt ended after $((SECONDS - rekeyed_at))s: $(json_field 's["tunnel"]')"
check "connected again with the new key" wait_state 120 connected
say "connected again $((SECONDS - rekeyed_at))s after the key change"
check "traffic flows" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"

check "disconnect" cli disconnect
daemon_stop_cleanly
