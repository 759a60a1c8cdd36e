#!/usr/bin/env bash
# The rig proved with a hand-driven WireGuard client: wireguard-go in the
# client namespace, driven through the translating kit the way the service
# drives its engine. Checks the control plane pushes the device to the relay,
# the kit's routes, addresses and resolver file, the post-quantum exchange of
# our ML-KEM against the relay's independent one (both ends hold the same
# secret), traffic through the tunnel, the kill switch as nftables, the
# relay handing the addresses back to the device key, and that nothing is
# left behind.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"

PQ_CLIENT=${TINDRELL_PQ_CLIENT:-}
if [ -z "$PQ_CLIENT" ] || [ ! -x "$PQ_CLIENT" ]; then
  say "skipped: TINDRELL_PQ_CLIENT (the built tindrell-e2e-pq-client) is not set"
  exit 77
fi
scenario_begin
HAND=tdr${RIG_ID}hand
kit() { in_client_kit "$@"; }

# Device registration, as the service does it.
device_key=$(wg genkey)
device_pub=$(wg pubkey <<<"$device_key")
token=$(api POST /api/v1/auth "{\"account_number\": \"$RIG_ACCOUNT\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
device=$(api POST /api/v1/devices "{\"public_key\": \"$device_pub\"}" "$token")
ipv4=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["ipv4_address"])' "$device")
ipv6=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["ipv6_address"])' "$device")
wrong_account_refused() { ! api POST /api/v1/auth '{"account_number": "0000000000000000"}' | has access_token; }
relay_gives() { in_relay wg show "$RIG_RELAY_IF" allowed-ips | grep -F "$1" | has -F "$2"; }
check "a wrong account number is refused" wrong_account_refused
check "the control plane pushed the device to the relay" relay_gives "$device_pub" "$ipv4/32"
require_ok

# The client's engine.
in_client env WG_PROCESS_FOREGROUND=1 wireguard-go "$HAND" >"$RIG_DIR/hand-wg.log" 2>&1 &
rig_wait_for 10 test -S "/var/run/wireguard/$HAND.sock"
relay_pub=$(cat "$RIG_DIR/relay.pub")
in_client wg set "$HAND" private-key <(echo "$device_key") \
  peer "$relay_pub" endpoint "$RIG_RELAY_ADDR:51820" allowed-ips 0.0.0.0/0,::/0

# Bring-up through the kit, command lines as the service runs them.
default=$(kit route -n get -inet default)
check "route get default names en0" grep -q 'interface: en0' <<<"$default"
check "route get default names the gateway" grep -q "gateway: $RIG_RELAY_ADDR" <<<"$default"
check "pin the relay's host route" kit route -q -n add -inet "$RIG_RELAY_ADDR" "$RIG_RELAY_ADDR"
check "ifconfig inet alias" kit ifconfig "$HAND" inet "$ipv4/32" "$ipv4" alias
check "ifconfig inet6 alias" kit ifconfig "$HAND" inet6 "$ipv6" prefixlen 128 alias
check "ifconfig mtu up" kit ifconfig "$HAND" mtu 1380 up
check "bootstrap route to 10.64.0.1" kit route -q -n add -inet 10.64.0.1/32 -interface "$HAND"
untranslatable_fails() {
  local out status=0
  out=$(kit route -n flush 2>&1) || status=$?
  [ "$status" -eq 64 ] && has 'cannot translate: route -n flush' <<<"$out"
}
relay_route_pinned() { in_client "$IP" route show "$RIG_RELAY_ADDR/32" | has "via $RIG_RELAY_ADDR"; }
netstat_lists() { kit netstat -rna -f inet | has "^$RIG_RELAY_ADDR .* UGHS .*en0"; }
netstat_no_cloned() { ! kit netstat -rna -f inet | awk '$3 ~ /W/' | has .; }
ping_summary() { kit ping -c 2 -i 0.2 -t 2 -q 10.64.0.1 | has '^round-trip min/avg/max/stddev'; }
check "an unknown command line fails loudly" untranslatable_fails
check "the relay's host route is in place" relay_route_pinned
check "netstat shows it in macOS's form" netstat_lists
check "netstat lists no cloned routes" netstat_no_cloned
check "ping 10.64.0.1 through the bootstrap tunnel (macOS summary line)" ping_summary
require_ok

# Post-quantum exchange: our ML-KEM decapsulates what the relay's
# independent implementation encapsulated.
pq=$(in_client "$PQ_CLIENT" 10.64.0.1)
fresh_hex=${pq%% *}
psk_hex=${pq##* }
fresh_key=$(python3 -c 'import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())' "$fresh_hex")
fresh_pub=$(wg pubkey <<<"$fresh_key")
psk_b64=$(python3 -c 'import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())' "$psk_hex")
rig_wait_for 5 grep -qF "fresh=$fresh_pub" "$RIG_DIR/pq.log"
relay_psk_is() { in_relay wg show "$RIG_RELAY_IF" preshared-keys | has -xF "$1	$2"; }
check "the relay holds the same preshared key for the fresh key" relay_psk_is "$fresh_pub" "$psk_b64"
check "the tunnel addresses moved to the fresh key" relay_gives "$fresh_pub" "$ipv4/32"
require_ok

# The full tunnel with the fresh key and the preshared key.
in_client wg set "$HAND" private-key <(echo "$fresh_key") peer "$relay_pub" preshared-key <(echo "$psk_b64")
check "route 0.0.0.0/1" kit route -q -n add -inet 0.0.0.0/1 -interface "$HAND"
check "route 128.0.0.0/1" kit route -q -n add -inet 128.0.0.0/1 -interface "$HAND"
check "route ::/1" kit route -q -n add -inet6 ::/1 -interface "$HAND"
check "route 8000::/1" kit route -q -n add -inet6 8000::/1 -interface "$HAND"
before=$(relay_rx_bytes)
check "ping the internet host through the tunnel" in_client ping -c 2 -i 0.2 -w 3 -q "$RIG_INET_ADDR"
check "TCP transfer of 4 MiB to the internet host" in_client python3 "$E2E_SRC/tcp_service.py" send "$RIG_INET_ADDR" 4194304
check "TCP transfer of 1 MiB to 10.64.0.1" in_client python3 "$E2E_SRC/tcp_service.py" send 10.64.0.1 1048576
check "the relay's counters grew by the transfers" grows "$((before + 5 * 1024 * 1024))" relay_rx_bytes

# DNS through the kit's resolver file.
services_listed() { kit networksetup -listallnetworkservices | sed -n 2p | has -x Ethernet; }
old_dns_read() { kit networksetup -getdnsservers Ethernet | has -x "$RIG_ISP_DNS"; }
check "networksetup -listallnetworkservices" services_listed
check "the old DNS servers are read back" old_dns_read
check "set the tunnel's DNS servers" kit networksetup -setdnsservers Ethernet "$RIG_TUNNEL_DNS" fc00:bbbb::1
check "the resolver file points at the relay's DNS" grep -qx "nameserver $RIG_TUNNEL_DNS" "$RIG_DIR/resolv.conf"
server=$(sed -n 's/^nameserver //p' "$RIG_DIR/resolv.conf" | head -n1)
resolves() { in_client python3 "$E2E_SRC/tcp_service.py" resolve "$server" example.test | has -x "$RIG_INET_ADDR"; }
check "a name resolves through the tunnel" resolves
check "the tunnel's DNS server saw the question" grep -qx "$RIG_TUNNEL_DNS example.test" "$RIG_DIR/dns.log"
check "flush the DNS cache" kit dscacheutil -flushcache
check "restart mDNSResponder" kit killall -HUP mDNSResponder
require_ok

# Kill switch: rules on their own do not filter, the enable reference does.
rules="pass out quick on lo0 all
pass out quick on $HAND all
pass out quick inet proto udp from any to $RIG_RELAY_ADDR port { 51820, 443, 53 } user root
pass out quick inet proto udp from any port 68 to { 255.255.255.255, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } port 67
pass out quick inet6 proto udp from any port 546 to { ff02::1:2, fe80::/10 } port 547
pass out quick inet6 proto icmp6 all icmp6-type { neighbrsol, neighbradv, routersol }
block drop out quick all"
load_rules() { printf '%s\n' "$1" | kit pfctl -a com.apple/tindrell -f -; }
refused_rules() {
  local out status=0
  out=$(load_rules 'pass in all' 2>&1) || status=$?
  [ "$status" -ne 0 ] && has 'Syntax error' <<<"$out"
}
check "pfctl loads the anchor" load_rules "$rules"
check "pfctl refuses rules it does not know" refused_rules
check "the refused text left the anchor as it was" grep -qx 'block drop out quick all' "$RIG_DIR/pf/rules"
check_not "no table before pf is enabled" in_client nft list table inet tindrell_kill_switch
enable=$(kit pfctl -E 2>&1)
pf_token=$(printf '%s\n' "$enable" | sed -n 's/^Token : //p')
check "pfctl -E gives a token" test -n "$pf_token"
check "the kill switch table is loaded" in_client nft list table inet tindrell_kill_switch
check "traffic through the tunnel still flows" in_client ping -c 1 -w 3 -q "$RIG_INET_ADDR"
# The engine dies: its interface and routes go, the block stays.
for pid in $(client_pids wireguard-go); do kill "$pid"; done
hand_gone() { ! in_client "$IP" link show "$HAND"; }
rig_wait_for 5 hand_gone
check_not "without the tunnel, the probe to the internet host is blocked" in_client ping -c 1 -w 2 -q "$RIG_INET_ADDR"
check "flush the anchor" kit pfctl -a com.apple/tindrell -F all
check "release the token" kit pfctl -X "$pf_token"
check_not "the table is gone" in_client nft list table inet tindrell_kill_switch
check "without the kill switch, the probe leaves outside the tunnel" in_client ping -c 1 -w 3 -q "$RIG_INET_ADDR"
check "restore the DNS servers" kit networksetup -setdnsservers Ethernet "$RIG_ISP_DNS"
check "the resolver file is back" grep -qx "nameserver $RIG_ISP_DNS" "$RIG_DIR/resolv.conf"
require_ok

# The next bootstrap with the device key: the relay hands the addresses back.
in_client env WG_PROCESS_FOREGROUND=1 wireguard-go "$HAND" >>"$RIG_DIR/hand-wg.log" 2>&1 &
rig_wait_for 10 test -S "/var/run/wireguard/$HAND.sock"
in_client wg set "$HAND" private-key <(echo "$device_key") \
  peer "$relay_pub" endpoint "$RIG_RELAY_ADDR:51820" allowed-ips 0.0.0.0/0,::/0
kit ifconfig "$HAND" inet "$ipv4/32" "$ipv4" alias
kit ifconfig "$HAND" mtu 1380 up
kit route -q -n add -inet 10.64.0.1/32 -interface "$HAND"
# The first packets start the handshake; the relay moves the addresses back
# within a poll or two and the retried ping gets through.
check "the device key reaches 10.64.0.1 again after its handshake" \
  rig_wait_for 15 in_client ping -c 1 -w 1 -q 10.64.0.1
check "the relay logged the hand-back" grep -q "restore device=$device_pub" "$RIG_DIR/pq.log"
fresh_gone() { ! in_relay wg show "$RIG_RELAY_IF" peers | has -xF "$fresh_pub"; }
check "the fresh key is gone from the relay" fresh_gone
