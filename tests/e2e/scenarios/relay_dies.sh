#!/usr/bin/env bash
# The relay's WireGuard peer dies while the service is connected: with the
# product's real timings the supervisor notices by the handshake age, and
# reconnects once the relay is back.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

daemon_start
check "log in" cli login "$RIG_ACCOUNT"
check "connect" cli connect
check "the status says connected" wait_state 30 connected
require_ok
fresh_before=$(grep -c 'exchange fresh=' "$RIG_DIR/pq.log")
died_at=$SECONDS
rig_relay_stop
say "relay stopped; waiting for the supervisor (handshake limit 180 s)"
check_not "traffic no longer gets through" in_client ping -c 1 -w 2 -q "$RIG_INET_ADDR"
not_connected() { [ "$(tunnel_state)" != connected ]; }
check "the supervisor notices the dead relay" rig_wait_for 330 not_connected
noticed=$((SECONDS - died_at))
say "noticed after ${noticed}s, state $(tunnel_state)"
check "not before the handshake limit" test "$noticed" -ge 120
rig_relay_start
back_at=$SECONDS
check "it reconnects once the relay is back" wait_state 200 connected
say "reconnected $((SECONDS - back_at))s after the relay came back"
quantum() { [ "$(json_field 's["quantum"]')" = True ]; }
new_exchange() { [ "$(grep -c 'exchange fresh=' "$RIG_DIR/pq.log")" -gt "$fresh_before" ]; }
check "with a new post-quantum exchange" new_exchange
check "quantum is true" quantum
check "traffic flows again" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
check "disconnect" cli disconnect
daemon_stop_cleanly
