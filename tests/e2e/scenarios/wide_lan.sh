#!/usr/bin/env bash
# A LAN of 10.0.0.0/8, as in many offices, campuses and hotels: the client's
# gateway is 10.0.0.1 and the relay's DNS address 10.64.0.1 lies on that
# link too (the relay answers for it there as well). The service connects
# with the kill switch on and with it off; each time names go through the
# tunnel, and nothing for the relay's inner range (DNS included) arrives on
# the relay's physical side while connected. Takes about 25 s.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

in_relay "$IP" addr add 10.0.0.1/8 dev tdr"$RIG_ID"r0
# The rig's relay answers only for its link's own addresses; here the LAN
# itself must answer for 10.64.0.1, the hazard the tunnel has to win against.
in_relay sysctl -qw net.ipv4.conf.tdr"$RIG_ID"r0.arp_ignore=0
in_client "$IP" addr add 10.0.0.2/8 dev en0
in_client "$IP" route replace default via 10.0.0.1 dev en0
check "10.64.0.1 answers on the LAN itself" in_client ping -c 1 -w 3 -q "$RIG_TUNNEL_DNS"
require_ok

in_relay nft -f - <<NFT
table inet tdr_outside {
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    iifname "tdr${RIG_ID}r0" udp dport 53 counter name dns_udp
    iifname "tdr${RIG_ID}r0" ip daddr 10.64.0.0/10 counter name inner
  }
  counter dns_udp {}
  counter inner {}
}
NFT
outside() { # the packets the counters saw, as "dns inner"
  local name out=()
  for name in dns_udp inner; do
    out+=("$(in_relay nft list counter inet tdr_outside "$name" | awk '/packets/ {print $2}')")
  done
  echo "${out[*]}"
}
none_outside() { [ "$(outside)" = "0 0" ] || { echo "DNS, inner range packets on the LAN: $(outside)"; return 1; }; }

daemon_start
check "log in" cli login "$RIG_ACCOUNT"
for ks in on off; do
  in_relay nft reset counters table inet tdr_outside >/dev/null
  : >"$RIG_DIR/dns.log"
  check "kill switch $ks" cli set kill-switch "$ks"
  check "connect with the kill switch $ks" cli connect
  if ! wait_state 30 connected >/dev/null; then
    say "FAIL: connected with the kill switch $ks; the status: $(json_field 's["tunnel"]')"
    FAILED=1
    continue
  fi
  say "ok: connected with the kill switch $ks"
  # The post-quantum exchange's last TCP packet may follow the bootstrap
  # tunnel's route out; without the kill switch nothing holds it back.
  say "while it connected, on the LAN (DNS, inner range): $(outside)"
  in_relay nft reset counters table inet tdr_outside >/dev/null
  tun=$(client_tunnel_if)
  dns_routed() { in_client "$IP" route get "$RIG_TUNNEL_DNS" | has "dev $tun"; }
  resolves() {
    in_client python3 "$E2E_SRC/tcp_service.py" resolve "$RIG_TUNNEL_DNS" www.example.test | has -x "$RIG_INET_ADDR"
  }
  check "the relay's DNS is routed into the tunnel" dns_routed
  check "the resolver points at the relay's DNS" has -x "nameserver $RIG_TUNNEL_DNS" "$RIG_DIR/resolv.conf"
  check "a name resolves" resolves
  check "the relay's DNS answered it" has -x "$RIG_TUNNEL_DNS www.example.test" "$RIG_DIR/dns.log"
  check "nothing for the inner range on the LAN" none_outside
  check "disconnect" cli disconnect
  check "disconnected" wait_state 10 disconnected
done
daemon_stop_cleanly
