#!/usr/bin/env bash
# The relay's post-quantum service closes the connection without answering:
# the service connects without the upgrade (quantum false) and says why on
# its standard error; once the relay's service answers again, the supervisor
# upgrades the tunnel about 120 s later, with the product's real timing.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

echo close >"$RIG_DIR/pq-mode"
daemon_start
check "log in" cli login "$RIG_ACCOUNT"
check "connect" cli connect
check "the status says connected" wait_state 30 connected
require_ok
quantum_is() { [ "$(json_field 's["quantum"]')" = "$1" ]; }
check "quantum is false" quantum_is False
check "the service said why on its standard error" has '^post-quantum: ' "$RIG_DIR/daemon.log"
check "traffic flows through the classic tunnel" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
require_ok
connected_at=$SECONDS
echo ok >"$RIG_DIR/pq-mode"

upgraded() { [ "$(json_field 's["tunnel"]["state"]')" = connected ] && quantum_is True; }
check "the supervisor upgrades the tunnel" rig_wait_for 200 upgraded
waited=$((SECONDS - connected_at))
say "upgraded ${waited}s after the classic connect"
check "not before the retry delay of 120 s" test "$waited" -ge 110
check "the relay ran the exchange" has 'exchange fresh=' "$RIG_DIR/pq.log"
check "traffic flows through the upgraded tunnel" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
check "TCP too" in_client python3 "$E2E_SRC/tcp_service.py" send "$RIG_INET_ADDR" 1048576
check "disconnect" cli disconnect
daemon_stop_cleanly
