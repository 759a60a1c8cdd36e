#!/usr/bin/env bash
# Kill switch: the service dies (SIGKILL) while connected; traffic outside the
# tunnel stays blocked. Started again, it reconnects and traffic flows. With
# the service stopped, `tindrell unblock` as root lifts the block.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

daemon_start
check "log in" cli login "$RIG_ACCOUNT"
check "kill switch on" cli set kill-switch on
check "connect" cli connect
check "the status says connected" wait_state 30 connected
require_ok
table_loaded() { in_client "$NFT_BIN" list table inet tindrell_kill_switch >/dev/null; }
NFT_BIN=/usr/sbin/nft
check "the kill switch rules are in force" table_loaded
check "traffic flows through the tunnel" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"

daemon_stop KILL
no_engine() { [ -z "$(client_pids wireguard-go)" ]; }
no_tunnel() { [ -z "$(client_tunnel_if)" ]; }
check "the engine died with the service" rig_wait_for 10 no_engine
check "the tunnel interface is gone" rig_wait_for 5 no_tunnel
check "the rules stay in force" table_loaded
check_not "the probe outside the tunnel to the internet host fails" in_client ping -c 2 -i 0.2 -w 3 -q "$RIG_INET_ADDR"
check_not "so does TCP" in_client python3 "$E2E_SRC/tcp_service.py" ready "$RIG_INET_ADDR" 9000
require_ok

daemon_start
check "started again, the service reconnects" wait_state 60 connected
tun=$(client_tunnel_if)
routed_via_tunnel() { in_client "$IP" route get "$RIG_INET_ADDR" | has "dev $tun"; }
check "the internet host is routed into the tunnel" routed_via_tunnel
check "traffic flows again" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
check "TCP too" in_client python3 "$E2E_SRC/tcp_service.py" send "$RIG_INET_ADDR" 1048576
require_ok

daemon_stop KILL
check_not "stopped again, traffic is blocked" in_client ping -c 1 -w 2 -q "$RIG_INET_ADDR"
check "tindrell unblock as root" cli_unblock
check_not "the rules are gone" table_loaded
check "the probe outside the tunnel gets through" in_client ping -c 2 -i 0.2 -w 3 -q "$RIG_INET_ADDR"
stored_off() { python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(s["should_connect"])' "$RIG_DIR/state/state.json"; }
check "the state file no longer asks to connect" stored_off
