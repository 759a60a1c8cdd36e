#!/usr/bin/env bash
# The relay's pinned host route goes while the default route stays as it was,
# as after a link that went down and came back up: the supervisor pins it
# again within a pass or two and rebuilds the tunnel (the engine's packets
# went into the tunnel meanwhile), the status is connected again and traffic
# goes through the tunnel.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

relay_route() { in_client "$IP" -4 route show "$RIG_RELAY_ADDR/32" | has " via "; }
route_gone() { ! relay_route; }

daemon_start
check "log in" cli login "$RIG_ACCOUNT"
check "connect" cli connect
check "the status says connected" wait_state 30 connected
check "the relay's host route is pinned" relay_route
require_ok

in_client "$IP" -4 route del "$RIG_RELAY_ADDR/32"
lost_at=$SECONDS
check "the relay's host route is gone" route_gone
check "within two passes it is pinned again" rig_wait_for 15 relay_route
say "pinned again after $((SECONDS - lost_at))s"
# The pass that pins the route rebuilds the tunnel; a status asked just before
# that pass publishes may still show the old tunnel, whose routes then go.
# What must hold is the end state: connected, and routed into the tunnel.
routed_via_tunnel() { in_client "$IP" route get "$RIG_INET_ADDR" | has "dev $(client_tunnel_if)"; }
connected_and_routed() { [ "$(tunnel_state)" = connected ] && routed_via_tunnel; }
check "connected again, the internet host routed into the tunnel" rig_wait_for 30 connected_and_routed
# Through the rebuilt tunnel: pings go through once it stands.
pings_through() { connected_and_routed && in_client ping -c 2 -i 0.2 -w 3 -q "$RIG_INET_ADDR"; }
check "ping the internet host" rig_wait_for 30 pings_through

check "disconnect" cli disconnect
daemon_stop_cleanly
