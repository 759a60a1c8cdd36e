#!/usr/bin/env bash
# The client's link goes down while connected behind the kill switch, and
# comes back with its default route, as a laptop's Wi-Fi does. While it is
# down the engine must not send its own packets into its own tunnel (its
# sent counter stays small); once it is back traffic flows again within
# seconds, without waiting for the handshake limit. LINK_OUTAGE_SECONDS sets
# how long the link stays down (10 s unless set).
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

outage=${LINK_OUTAGE_SECONDS:-10}
tx_bytes() { json_field 's["stats"]["tx_bytes"]'; }

connected_with_kill_switch
check "traffic flows" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
require_ok

tx_before=$(tx_bytes)
in_client "$IP" link set en0 down
say "link down for ${outage}s"
sleep "$outage"
tx_during=$(($(tx_bytes) - tx_before))
say "the engine sent $tx_during bytes while the link was down"
check "the engine does not send into its own tunnel" test "$tx_during" -lt 1000000

in_client "$IP" link set en0 up
in_client "$IP" route add default via "$RIG_RELAY_ADDR" dev en0
back_at=$SECONDS
traffic() { in_client ping -c 1 -W 1 -q "$RIG_INET_ADDR"; }
check "traffic flows within 20 s of the link's return" rig_wait_for 20 traffic
say "traffic again $((SECONDS - back_at))s after the link came back"
relay_pinned() { in_client "$IP" -4 route show "$RIG_RELAY_ADDR/32" | has " via "; }
check "the relay's route is pinned through the link" rig_wait_for 20 relay_pinned
check "the status says connected" wait_state 20 connected
check "traffic flows through the rebuilt tunnel" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"

check "disconnect" cli disconnect
daemon_stop_cleanly
