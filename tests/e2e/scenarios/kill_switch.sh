#!/usr/bin/env bash
# Kill switch: only root (the engine) may send to the relay's address outside
# the tunnel. A clean stop keeps the block, and a start whose packet filter
# hands out no new reference keeps the stored one. Turned off while a rebuild
# fails, the switch takes the block with it. The service dies (SIGKILL) while
# connected; traffic outside the tunnel stays blocked. Started again, it
# reconnects and traffic flows; after a clean stop the next start releases
# the old pf reference. With the service stopped, `tindrell unblock` as root
# lifts the block, and the next start removes the engine folders that the
# killed services left.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

# Sinks on the relay's address for its fallback ports, outside the tunnel.
for port in 443 53; do
  in_relay python3 "$E2E_SRC/udp_probe.py" sink "$RIG_RELAY_ADDR" "$port" "$RIG_DIR/udp-relay.log" \
    2>>"$RIG_DIR/udp.err" &
done
touch "$RIG_DIR/udp-relay.log"
# reaches_relay WHO PORT: a datagram that WHO (root, or uid 65534) sends to
# the relay's address on PORT arrives there within a few seconds.
reaches_relay() {
  local text="relay-$1-$2-$(date +%s%N)"
  if [ "$1" = root ]; then
    in_client python3 "$E2E_SRC/udp_probe.py" send 0 "$RIG_RELAY_ADDR" "$2" "$text"
  else
    in_client_as_user "$E2E_SRC/udp_probe.py" send 0 "$RIG_RELAY_ADDR" "$2" "$text"
  fi
  rig_wait_for 2 grep -qx "$text" "$RIG_DIR/udp-relay.log"
}
# The pass rules to the relay are for the engine, which runs as root: any
# other user's datagrams there would leave outside the tunnel.
root_reaches_relay() { reaches_relay root 443 && reaches_relay root 53; }
user_reaches_relay() { reaches_relay user 443 || reaches_relay user 53; }

connected_with_kill_switch
table_loaded() { in_client "$NFT_BIN" list table inet tindrell_kill_switch >/dev/null; }
NFT_BIN=/usr/sbin/nft
check "the kill switch rules are in force" table_loaded
check "traffic flows through the tunnel" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
check "root reaches the relay's address on 443 and 53" root_reaches_relay
check_not "another user reaches it on neither" user_reaches_relay
require_ok

# A clean stop, then a start whose "pfctl -E" hands out no reference while
# the relay is down (behind the block the connect asks nothing of the control
# plane, so only a dead relay makes it fail): the stored reference is all that
# keeps the packet filter on (no killed service has leaked one yet), so the
# start must neither release nor forget it.
daemon_stop TERM || true
touch "$RIG_DIR/pf/enable-fails"
rig_relay_stop
daemon_start
blocking() { [ "$(json_field 's["blocking"]')" = True ]; }
check "the status reports the block" blocking
check "the rules stay in force without a new reference" table_loaded
check_not "traffic outside the tunnel stays blocked" in_client ping -c 1 -w 2 -q "$RIG_INET_ADDR"
check "the start-up block lets root reach the relay's address" root_reaches_relay
check_not "but no other user" user_reaches_relay
rm -f "$RIG_DIR/pf/enable-fails"
rig_relay_start
check "connect" cli connect
check "connected again" wait_state 30 connected
require_ok

# The kill switch turned off while connected, and the rebuild fails (the
# relay is gone): the block goes with the switch.
rig_relay_stop
cli set kill-switch off >/dev/null 2>&1 || true
kill_switch_off() { [ "$(json_field 's["kill_switch"]')" = False ]; }
check "the kill switch is off" kill_switch_off
check_not "nothing is blocked any more" blocking
check_not "the rules are gone" table_loaded
check "traffic flows outside the tunnel" in_client ping -c 2 -i 0.2 -w 3 -q "$RIG_INET_ADDR"
rig_relay_start
check "kill switch on again" cli set kill-switch on
check "connect" cli connect
check "connected again" wait_state 30 connected
require_ok

daemon_stop KILL
no_engine() { [ -z "$(client_pids wireguard-go)" ]; }
no_tunnel() { [ -z "$(client_tunnel_if)" ]; }
check "the engine died with the service" rig_wait_for 10 no_engine
check "the tunnel interface is gone" rig_wait_for 5 no_tunnel
check "the rules stay in force" table_loaded
check_not "the probe outside the tunnel to the internet host fails" in_client ping -c 2 -i 0.2 -w 3 -q "$RIG_INET_ADDR"
check_not "so does TCP" in_client python3 "$E2E_SRC/tcp_service.py" ready "$RIG_INET_ADDR" 9000
require_ok

first_new_token=$(($(cat "$RIG_DIR/pf/next-token") + 1))
daemon_start
check "started again, the service reconnects" wait_state 60 connected
tun=$(client_tunnel_if)
routed_via_tunnel() { in_client "$IP" route get "$RIG_INET_ADDR" | has "dev $tun"; }
check "the internet host is routed into the tunnel" routed_via_tunnel
check "traffic flows again" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
check "TCP too" in_client python3 "$E2E_SRC/tcp_service.py" send "$RIG_INET_ADDR" 1048576
# Of the enable references the restarted service took, it holds one, the
# running tunnel's; the others were released (pf would otherwise stay
# enabled for good). The killed process's reference was on record in the
# state file, and the restart released it too.
own_references() { awk -v first="$first_new_token" '$1 >= first' "$RIG_DIR/pf/tokens" | grep -c .; }
one_reference() { [ "$(own_references)" -eq 1 ] || { cat "$RIG_DIR/pf/tokens"; return 1; }; }
check "the restarted service holds one pf enable reference" one_reference
all_references() { grep -c . "$RIG_DIR/pf/tokens"; }
no_other_reference() { [ "$(all_references)" -eq 1 ] || { cat "$RIG_DIR/pf/tokens"; return 1; }; }
check "the killed service's reference was released" no_other_reference
require_ok

# A clean stop keeps the block and hands its reference to the next start,
# which releases it once its own block is loaded.
status=0
daemon_stop TERM || status=$?
check "SIGTERM ends the service with status 0" test "$status" -eq 0
check "the rules stay in force after a clean stop" table_loaded
check_not "traffic stays blocked" in_client ping -c 1 -w 2 -q "$RIG_INET_ADDR"
daemon_start
check "started again, the service reconnects" wait_state 60 connected
check "the reference of the stopped service was released" one_reference
check "traffic flows" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
require_ok

daemon_stop KILL
# Its engine follows it within moments; then its folder is in nobody's use.
killed_dirs=()
for _ in $(seq 1 50); do
  mapfile -t killed_dirs < <(left_engine_dirs)
  ((${#killed_dirs[@]})) && break
  sleep 0.2
done
check_not "stopped again, traffic is blocked" in_client ping -c 1 -w 2 -q "$RIG_INET_ADDR"
check "tindrell unblock as root" cli_unblock
check_not "the rules are gone" table_loaded
check "the probe outside the tunnel gets through" in_client ping -c 2 -i 0.2 -w 3 -q "$RIG_INET_ADDR"
stored_off() { python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(s["should_connect"])' "$RIG_DIR/state/state.json"; }
check "the state file no longer asks to connect" stored_off

# Only the folders of this run's killed services count, taken the moment the
# last one died: a service of another run starting meanwhile may clear them,
# and one killed meanwhile leaves its own.
killed_dirs_left() { ((${#killed_dirs[@]})); }
check "the killed services left their engines' folders" killed_dirs_left
killed_dirs_remain() {
  local d
  for d in "${killed_dirs[@]}"; do [ -e "$d" ] && return 0; done
  return 1
}
daemon_start
check_not "started again, the service has removed them" killed_dirs_remain
daemon_stop_cleanly
