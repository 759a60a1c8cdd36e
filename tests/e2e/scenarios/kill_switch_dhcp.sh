#!/usr/bin/env bash
# Kill switch and DHCP: while the switch holds (the tunnel's rules after the
# service died, then the start-up block), an ordinary user who sends from
# the DHCP client port reaches no host on the internet; a DHCP broadcast
# still leaves. Ordinary users may bind low ports on macOS; the client
# namespace lets them too.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

in_client sysctl -qw net.ipv4.ip_unprivileged_port_start=0
# A DHCP server's port on the internet host, and on the relay (the client's
# link) for broadcasts.
in_inet python3 "$E2E_SRC/udp_probe.py" sink "$RIG_INET_ADDR" 67 "$RIG_DIR/udp-inet.log" 2>>"$RIG_DIR/udp.err" &
in_relay python3 "$E2E_SRC/udp_probe.py" sink 0.0.0.0 67 "$RIG_DIR/udp-link.log" 2>>"$RIG_DIR/udp.err" &
touch "$RIG_DIR/udp-inet.log" "$RIG_DIR/udp-link.log"

# arrives LOG SPORT ADDRESS: a datagram that uid 65534 sends from SPORT to
# ADDRESS port 67 shows up in LOG within a few seconds. Each datagram
# carries a text of its own (checks run in subshells: no counter).
arrives() {
  local log=$1 sport=$2 address=$3 text
  text="probe-$(date +%s%N)-from-$sport"
  in_client_as_user "$E2E_SRC/udp_probe.py" send "$sport" "$address" 67 "$text"
  rig_wait_for 3 grep -qx "$text" "$log"
}
leaks() { arrives "$RIG_DIR/udp-inet.log" "$@" "$RIG_INET_ADDR"; }
broadcast_leaves() { arrives "$RIG_DIR/udp-link.log" 68 255.255.255.255; }

check "without the switch, port 68 reaches the internet host (the probe works)" \
  rig_wait_for 10 leaks 68
require_ok

connected_with_kill_switch

# The tunnel's rules, with the tunnel gone.
daemon_stop KILL
table_loaded() { in_client /usr/sbin/nft list table inet tindrell_kill_switch >/dev/null; }
check "the tunnel's rules stay in force" table_loaded
check_not "UDP from port 68 to the internet host is dropped" leaks 68
check_not "so is UDP from port 40000" leaks 40000
check "a DHCP broadcast still leaves" broadcast_leaves
require_ok

# The start-up block: logged out in the stored state, the service keeps the
# block and cannot connect.
python3 - "$RIG_DIR/state/state.json" <<'PY'
import json, sys
path = sys.argv[1]
state = json.load(open(path))
state["account_number"] = None
json.dump(state, open(path, "w"), indent=2)
PY
daemon_start
blocking() { [ "$(json_field 's["blocking"]')" = True ]; }
startup_block() { table_loaded && ! grep -q ' on utun' "$RIG_DIR/pf/rules"; }
check "the start-up block holds" blocking
check "its rules name no tunnel" startup_block
check_not "UDP from port 68 to the internet host is dropped" leaks 68
check "a DHCP broadcast still leaves" broadcast_leaves
require_ok

check "kill switch off" cli set kill-switch off
check "the block is lifted: port 68 reaches the internet host again" leaks 68
daemon_stop_cleanly
