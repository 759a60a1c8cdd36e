#!/usr/bin/env bash
# The relay answers only on port 443 while the control plane lists 51820:
# the service falls back to 443 and connects, post-quantum upgrade included.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
RIG_LISTED_PORT=51820 RIG_LISTEN_PORT=443 scenario_begin

daemon_start
check "log in" cli login "$RIG_ACCOUNT"
check "connect" cli connect
check "the status says connected" wait_state 60 connected
require_ok
quantum() { [ "$(json_field 's["quantum"]')" = True ]; }
check "quantum is true" quantum
relay_sees_443() { in_relay wg show "$RIG_RELAY_IF" endpoints | has "$RIG_CLIENT_ADDR:"; }
check "the relay heard the client on 443" relay_sees_443
check "ping the internet host through the tunnel" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
check "disconnect" cli disconnect
check "the status says disconnected" wait_state 10 disconnected
daemon_stop_cleanly
