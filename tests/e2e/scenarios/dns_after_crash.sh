#!/usr/bin/env bash
# The service dies (SIGKILL) the moment it has handed the tunnel's DNS
# servers to the network service, before anything else: started again, it
# reconnects, and after a disconnect the network service has its own servers
# back, not the tunnel's (which answer only through the tunnel). Then a
# restore that fails keeps the backup, and the supervisor tries again until
# the machine has its own servers back; a tunnel after that still finds them.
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
failed_ms=$(date +%s%3N)
check "the supervisor puts them back on a later pass" rig_wait_for 20 original_servers
say "the machine's own servers back $(($(date +%s%3N) - failed_ms)) ms after the failed restore"
check "connect again" cli connect
check "disconnect" cli disconnect
check "the network service has its own servers back after all" original_servers
daemon_stop_cleanly
