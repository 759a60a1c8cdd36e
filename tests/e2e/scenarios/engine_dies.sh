#!/usr/bin/env bash
# The engine dies (SIGKILL) while connected: the service notices as soon as
# the engine has exited, no status says connected from then on until a new
# engine runs, and the supervisor's next pass brings one up, so traffic goes
# through the tunnel again within seconds. A second death right after gives
# the tunnel up for a while, and with the kill switch off the machine has
# its own DNS servers back meanwhile. With the kill switch on, nothing gets
# out outside the tunnel in between.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

# Echo requests that the relay forwards from the client's own address: pings
# outside the tunnel (those through it leave the relay's WireGuard device
# with the client's tunnel address). A named counter: `reset counters`
# leaves a rule's own counter as it is.
in_relay nft -f - <<NFT
table inet tdrwatch {
  counter outside {}
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip saddr $RIG_CLIENT_ADDR ip daddr $RIG_INET_ADDR icmp type echo-request counter name "outside"
  }
}
NFT
outside_pings() { in_relay nft list counter inet tdrwatch outside | awk '$1 == "packets" {print $2}'; }
reset_outside_pings() { in_relay nft reset counters table inet tdrwatch >/dev/null; }

new_engine() { local pids; pids=$(live_engines); [ -n "$pids" ] && [ "$pids" != "$1" ]; }
routed_via_tunnel() { in_client "$IP" route get "$RIG_INET_ADDR" | has "dev $(client_tunnel_if)"; }
table_loaded() { in_client nft list table inet tindrell_kill_switch >/dev/null; }

# Kills the running engine and checks what follows; the time to recover goes
# to the log.
engine_dies() {
  local old
  old=$(live_engines)
  [ -n "$old" ] || { say "FAIL: no engine runs"; FAILED=1; return; }
  local died_at=$SECONDS
  check "from ${ENGINE_NOTICE_MS} ms after the engine exits, no status says connected until a new engine runs" \
    engine_killed_and_watched "$old"
  say "the engine died: $(cat "$RIG_DIR/engine-death")"
  check "within seconds a new engine runs" rig_wait_for 15 new_engine "$old"
  check "and the status says connected" wait_state 15 connected
  say "recovered after $((SECONDS - died_at))s"
  check "the internet host is routed into the tunnel" routed_via_tunnel
  check "pings go through the tunnel again" in_client ping -c 2 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
}

# The counter counts: with no service, nothing holds a ping to the internet
# host, which goes outside the tunnel; else a count of none below proves
# nothing.
outside_ping_counted() {
  in_client ping -c 1 -w 5 -q "$RIG_INET_ADDR" >/dev/null || { echo "the ping was not answered"; return 1; }
  [ "$(outside_pings)" -ge 1 ] || { echo "the counter reads $(outside_pings)"; return 1; }
}
check "a ping outside the tunnel is counted (the watch works)" outside_ping_counted
require_ok
reset_outside_pings
check "the count starts again from none" test "$(outside_pings)" -eq 0
require_ok

resolver() { tr '\n' ' ' <"$RIG_DIR/resolv.conf"; }
OWN_SERVERS=$(resolver)
own_servers() { [ "$(resolver)" = "$OWN_SERVERS" ] || { echo "resolver: $(resolver), own: $OWN_SERVERS"; return 1; }; }
now_ms() { date +%s%3N; }

daemon_start
check "log in" cli login "$RIG_ACCOUNT"
check "kill switch off" cli set kill-switch off
check "connect" cli connect
check "the status says connected" wait_state 30 connected
require_ok
engine_dies
require_ok

# A second death soon after the first costs the tunnel, and the supervisor
# waits before the next attempt. With the kill switch off nothing holds the
# tunnel's DNS servers then: they answer only through a tunnel, so the
# machine's own come back at once.
check_not "the tunnel's DNS servers are set" own_servers
second=$(live_engines)
died_ms=$(now_ms)
kill -KILL "$second"
check "after a second death the tunnel is given up" wait_state 15 error
check "the machine's own DNS servers come back" rig_wait_for 15 own_servers
say "the machine's own DNS servers back $(($(now_ms) - died_ms)) ms after the second death"
check "connect again" cli connect
check "the status says connected" wait_state 30 connected
require_ok

check "kill switch on" cli set kill-switch on
check "connected with the rules" wait_state 30 connected
require_ok
reset_outside_pings
in_client ping -i 0.2 -w 20 -q "$RIG_INET_ADDR" >/dev/null 2>&1 &
pinger=$!
engine_dies
check "the rules stayed in force" table_loaded
kill "$pinger" 2>/dev/null || true
wait "$pinger" 2>/dev/null || true
no_outside_pings() { [ "$(outside_pings)" -eq 0 ] || { echo "$(outside_pings) pings left outside the tunnel"; return 1; }; }
check "no ping got out outside the tunnel" no_outside_pings

check "disconnect" cli disconnect
daemon_stop_cleanly
