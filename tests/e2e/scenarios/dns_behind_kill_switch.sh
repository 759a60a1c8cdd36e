#!/usr/bin/env bash
# With the kill switch and the local network both on, no name is asked
# outside the tunnel: not while it reconnects, not while a failed connect
# keeps traffic blocked. The machine's own resolver sits on the local network
# (192.168.77.1, beside the relay); the relay's DNS and key exchange at
# 10.64.0.1 are reachable over the physical link too when no tunnel carries
# them. Counters on the relay's physical side see every DNS query (WireGuard
# on the fallback port 53 is told apart by its zero bytes) and every packet
# for the relay's inner range that arrives there instead of through the
# tunnel. After a disconnect the machine has its own resolver back.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

LAN_DNS=192.168.77.1
in_relay "$IP" addr add "$LAN_DNS/24" dev tdr"$RIG_ID"r0
in_client "$IP" addr add 192.168.77.2/24 dev en0
in_relay python3 "$E2E_SRC/dns_responder.py" "$LAN_DNS" --answer "$RIG_INET_ADDR" \
  --log "$RIG_DIR/lan-dns.log" 2>>"$RIG_DIR/lan-dns.err" &
printf 'nameserver %s\n' "$LAN_DNS" >"$RIG_DIR/resolv.conf"

in_relay nft -f - <<NFT
table inet tdr_outside {
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    iifname "tdr${RIG_ID}r0" udp dport 53 @th,72,24 != 0 counter name dns_udp
    iifname "tdr${RIG_ID}r0" tcp dport 53 counter name dns_tcp
    iifname "tdr${RIG_ID}r0" ip daddr 10.64.0.0/10 counter name inner
  }
  counter dns_udp {}
  counter dns_tcp {}
  counter inner {}
}
NFT
outside() { # the packets the counters saw, as "udp tcp inner"
  local name out=()
  for name in dns_udp dns_tcp inner; do
    out+=("$(in_relay nft list counter inet tdr_outside "$name" | awk '/packets/ {print $2}')")
  done
  echo "${out[*]}"
}
reset_outside() { in_relay nft reset counters table inet tdr_outside >/dev/null; }
none_outside() { [ "$(outside)" = "0 0 0" ] || { echo "DNS udp, DNS tcp, inner range packets: $(outside)"; return 1; }; }

# Names asked all along, of whatever servers the resolver file names, as
# the applications of a Mac do.
in_client python3 - "$RIG_DIR/resolv.conf" 2>>"$RIG_DIR/asker.err" <<'PY' &
import os, socket, sys, time
query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07example\x03com\x00\x00\x01\x00\x01"
while True:
    try:
        with open(sys.argv[1]) as f:
            servers = [l.split()[1] for l in f if l.startswith("nameserver ")]
    except OSError:
        servers = []
    for server in servers:
        family = socket.AF_INET6 if ":" in server else socket.AF_INET
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            try:
                s.sendto(query, (server, 53))
            except OSError:
                pass
    time.sleep(0.05)
PY

daemon_start
check "log in" cli login "$RIG_ACCOUNT"
check "kill switch on" cli set kill-switch on
check "local network on" cli set local-network on
check "connect" cli connect
check "the status says connected" wait_state 30 connected
require_ok
asked_inside() { [ -s "$RIG_DIR/dns.log" ] && grep -q "^$RIG_TUNNEL_DNS " "$RIG_DIR/dns.log"; }
check "names are asked through the tunnel" rig_wait_for 10 asked_inside
reset_outside

for n in 1 2 3; do
  check "reconnect $n" cli connect
done
check "connected again" wait_state 30 connected
check "no DNS outside the tunnel across three reconnects" none_outside

# A connect that fails keeps traffic blocked; the names asked meanwhile stay
# blocked too. (Behind the block a connect does not wait on the control
# plane, so only a dead relay makes it fail.)
rig_relay_stop
check_not "a connect to a dead relay fails" cli connect
blocking() { [ "$(json_field 's["blocking"]')" = True ] || { echo "blocking: $(json_field 's["blocking"]')"; return 1; }; }
check "traffic is blocked" blocking
sleep 8
check "no DNS outside the tunnel while blocking" none_outside
rig_relay_start
check "the supervisor reconnects" wait_state 180 connected
check "still no DNS outside the tunnel" none_outside

say "outside the tunnel while the kill switch held (DNS udp, DNS tcp, inner range): $(outside)"

check "disconnect" cli disconnect
own_resolver() { grep -qx "nameserver $LAN_DNS" "$RIG_DIR/resolv.conf" || { cat "$RIG_DIR/resolv.conf"; return 1; }; }
check "after a disconnect the machine has its own resolver back" own_resolver
daemon_stop_cleanly
