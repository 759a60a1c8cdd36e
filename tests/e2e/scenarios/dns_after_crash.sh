#!/usr/bin/env bash
# The service dies (SIGKILL) the moment it has handed the tunnel's DNS
# servers to the network service, before anything else: started again, it
# reconnects, and after a disconnect the network service has its own servers
# back, not the tunnel's (which answer only through the tunnel). Then a
# restore that fails keeps the backup: the next tunnel does not take its own
# servers for the machine's, and its disconnect puts the machine's back.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

resolver() { tr '\n' ' ' <"$RIG_DIR/resolv.conf"; }
ORIGINAL=$(resolver)
daemon_start
check "log in" cli login "$RIG_ACCOUNT"
check "kill switch off" cli set kill-switch off
require_ok

touch "$RIG_DIR/dns-set-kills"
cli connect >/dev/null 2>&1 || true
gone() { [ -z "$(client_pids tindrell-daemon)" ]; }
check "the service died as it set the tunnel's servers" rig_wait_for 60 gone
daemon_stop KILL || true
tunnel_servers() { [ "$(resolver)" != "$ORIGINAL" ]; }
check "the tunnel's servers were set" tunnel_servers
require_ok

daemon_start
check "started again, it reconnects" wait_state 60 connected
check "disconnect" cli disconnect
original_servers() { [ "$(resolver)" = "$ORIGINAL" ] || { echo "resolver: $(resolver), before: $ORIGINAL"; return 1; }; }
check "the network service has its own servers back" original_servers
require_ok

check "connect" cli connect
touch "$RIG_DIR/dns-set-fails"
check "disconnect while the servers cannot be put back" cli disconnect
check_not "the tunnel's servers are still set" original_servers
check "connect again" cli connect
check "disconnect" cli disconnect
check "the network service has its own servers back after all" original_servers
daemon_stop_cleanly
