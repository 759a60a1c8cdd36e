#!/usr/bin/env bash
# Log in and connect: a connected status with the post-quantum upgrade,
# traffic through the tunnel to the relay and to a host behind it, DNS at
# the relay; then disconnect restores routes and DNS and leaves no interface
# and no engine behind.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

routes_before=$(in_client "$IP" route show; in_client "$IP" -6 route show)
resolv_before=$(cat "$RIG_DIR/resolv.conf")
daemon_start
check "log in" cli login "$RIG_ACCOUNT"
check "connect" cli connect
check "the service registered its device" has '"dev-' <(api GET /rig/state)
check "the status says connected" wait_state 30 connected
require_ok

quantum() { [ "$(json_field 's["quantum"]')" = True ]; }
relay_name() { [ "$(json_field 's["tunnel"]["relay"]')" = rig-se-1 ]; }
check "quantum is true" quantum
check "the relay is rig-se-1" relay_name
check "the status text says connected" has -i connected <(cli status)
fresh=$(sed -n 's/.*exchange fresh=\([^ ]*\) .*/\1/p' "$RIG_DIR/pq.log" | tail -n1)
relay_has_psk() { in_relay wg show "$RIG_RELAY_IF" preshared-keys | grep -F "$fresh" | has -v '(none)'; }
peer_handshaken() { in_relay wg show "$RIG_RELAY_IF" latest-handshakes | grep -F "$fresh" | has -v '	0$'; }
check "the relay's exchange (independent ML-KEM) ran" test -n "$fresh"
check "the relay keyed the fresh peer with the secret" relay_has_psk
check "the fresh key, not the device key, handshook with the relay" peer_handshaken
tun=$(client_tunnel_if)
check "the tunnel interface is up ($tun)" test -n "$tun"
check "one engine runs" test "$(client_pids wireguard-go | wc -l)" -eq 1

rx0=$(json_field 's["stats"]["rx_bytes"]')
tx0=$(json_field 's["stats"]["tx_bytes"]')
relay0=$(relay_rx_bytes)
check "ping 10.64.0.1" in_client ping -c 3 -i 0.2 -w 5 -q 10.64.0.1
check "ping the internet host" in_client ping -c 3 -i 0.2 -w 5 -q "$RIG_INET_ADDR"
check "TCP transfer of 2 MiB to 10.64.0.1" in_client python3 "$E2E_SRC/tcp_service.py" send 10.64.0.1 2097152
check "TCP transfer of 8 MiB to the internet host" in_client python3 "$E2E_SRC/tcp_service.py" send "$RIG_INET_ADDR" 8388608
routed_via_tunnel() { in_client "$IP" route get "$RIG_INET_ADDR" | has "dev $tun"; }
check "the internet host is routed into the tunnel" routed_via_tunnel
tx_grew() { [ "$(json_field 's["stats"]["tx_bytes"]')" -gt $((tx0 + 10 * 1024 * 1024)) ]; }
rx_grew() { [ "$(json_field 's["stats"]["rx_bytes"]')" -gt "$rx0" ]; }
# The status counters are sampled about once a second, later on a busy
# machine.
check "the service's tx counter grew by the transfers" rig_wait_for 10 tx_grew
check "the service's rx counter grew" rig_wait_for 10 rx_grew
check "the relay received them" grows $((relay0 + 10 * 1024 * 1024)) relay_rx_bytes

check "the resolver points at the relay's DNS" has -x "nameserver $RIG_TUNNEL_DNS" "$RIG_DIR/resolv.conf"
server=$(sed -n 's/^nameserver //p' "$RIG_DIR/resolv.conf" | head -n1)
resolves() { in_client python3 "$E2E_SRC/tcp_service.py" resolve "$server" www.example.test | has -x "$RIG_INET_ADDR"; }
check "a name resolves through the tunnel" resolves
check "the relay's DNS answered it" has -x "$RIG_TUNNEL_DNS www.example.test" "$RIG_DIR/dns.log"
require_ok

check "disconnect" cli disconnect
check "the status says disconnected" wait_state 10 disconnected
no_engine() { [ -z "$(client_pids wireguard-go)" ]; }
no_tunnel() { [ -z "$(client_tunnel_if)" ]; }
check "the engine is gone" rig_wait_for 5 no_engine
check "the tunnel interface is gone" rig_wait_for 5 no_tunnel
routes_now=$(in_client "$IP" route show; in_client "$IP" -6 route show)
check "the routes are as before" test "$routes_now" = "$routes_before"
check "the DNS servers are as before" test "$(cat "$RIG_DIR/resolv.conf")" = "$resolv_before"
check "traffic leaves outside the tunnel again" in_client ping -c 1 -w 3 -q "$RIG_INET_ADDR"
daemon_stop_cleanly
check "the service removed its socket" test ! -e "$RIG_DIR/tindrell.sock"
