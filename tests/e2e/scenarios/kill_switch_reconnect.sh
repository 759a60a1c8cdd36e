#!/usr/bin/env bash
# The kill switch while a connection is wanted but down. Turned on while the
# service keeps failing to reach a dead relay, it blocks at once, and the
# failed attempts that follow keep the block. Behind the block nothing waits
# on the control plane: with one that never answers, a restart that holds the
# block and an engine death are each connected again within seconds.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

NFT_BIN=/usr/sbin/nft
table_loaded() { in_client "$NFT_BIN" list table inet tindrell_kill_switch >/dev/null 2>&1; }
blocking() { [ "$(json_field 's["blocking"]')" = True ]; }
kill_engines() { local pid; for pid in $(client_pids wireguard-go); do kill -KILL "$pid" 2>/dev/null || true; done; }

connected_with_kill_switch off

# The relay goes and the engine with it: the supervisor's attempts fail.
rig_relay_stop
kill_engines
# Failed, and the dead tunnel gone (until the supervisor's next pass the
# status shows the engine's death with the tunnel still held).
no_tunnel_held() { [ "$(tunnel_state)" = error ] && [ "$(json_field 's["stats"]')" = None ]; }
check "the reconnect fails" rig_wait_for 90 no_tunnel_held
check_not "without the kill switch nothing is blocked" table_loaded
require_ok

check "kill switch on" cli set kill-switch on
check "the status reports the block at once" blocking
check "the rules are in force at once" table_loaded
# Sampled over more than one automatic attempt (one every 30 s, each failing
# after its handshake waits).
samples=0 loaded=0 outside=0 end=$((SECONDS + 45))
while ((SECONDS < end)); do
  samples=$((samples + 1))
  if table_loaded; then loaded=$((loaded + 1)); fi
  if in_client ping -c 1 -w 1 -q "$RIG_INET_ADDR" >/dev/null 2>&1; then outside=$((outside + 1)); fi
done
say "rules loaded in $loaded of $samples samples; $outside pings got out outside the tunnel"
check "the rules stayed in force through the failed attempts" test "$loaded" -eq "$samples"
check "no ping got out outside the tunnel" test "$outside" -eq 0
check "still blocking" blocking
rig_relay_start
check "connected once the relay is back" wait_state 60 connected
check "traffic flows through the tunnel" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
require_ok

# A control plane that never answers (the block would drop its packets).
echo "* * silent" >"$RIG_DIR/api-faults"
daemon_stop TERM || true
check "the rules stay in force after a clean stop" table_loaded
started=$SECONDS
daemon_start
say "control socket after $((SECONDS - started))s"
say "account behind the block: $(json_field 's["account"]')"
check "behind the block the stored account is shown" test "$(json_field 's["account"] is not None')" = True
told_to_log_in() { cli status | has "Not logged in"; }
check_not "and no one is told to log in again" told_to_log_in
# The control plane is silent: a tunnel at all shows it is not waited on. The
# times are said below; the limits leave room for a machine running other
# rigs beside this one.
check "a restart holding the block connects without the control plane" wait_state 60 connected
say "connected $((SECONDS - started))s after the restart"
check "traffic flows" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
require_ok

died=$SECONDS
kill_engines
not_connected() { [ "$(tunnel_state)" != connected ]; }
check "the engine's death is seen" rig_wait_for 10 not_connected
check "a new engine is connected without the control plane" wait_state 60 connected
say "connected $((SECONDS - died))s after the engine died"
check "traffic flows again" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"

rm -f "$RIG_DIR/api-faults"
check "disconnect" cli disconnect
daemon_stop_cleanly
