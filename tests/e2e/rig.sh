# shellcheck shell=bash
# The end-to-end rig: three network namespaces joined by veth pairs, nothing
# else. Sourced by the scenarios, the demo and the benchmarks; `tests/e2e/rig
# up|down` drives it by hand.
#
#   client (198.18.0.2) --veth-- relay (198.18.0.1 | 198.19.0.1) --veth-- inet (198.19.0.2)
#
# client: the service, its engine, the control plane on 127.0.0.1, the
#         translating kit of macOS programs; its default route goes to relay.
# relay:  wireguard-go (10.64.0.1, fc00:bbbb::1) on the WireGuard port(s),
#         the post-quantum exchange on 10.64.0.1:1337, DNS on 10.64.0.1:53,
#         and "ISP" DNS on 198.18.0.3:53; forwards between its two sides.
# inet:   one host on the internet: answers ping, TCP sink/echo on 9000/9001.
#
# Every run owns the names of its id (TINDRELL_RIG_ID, default 0) and removes
# whatever an earlier run of that id left behind before it starts.

E2E_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_ROOT=$(cd "$E2E_SRC/../.." && pwd)
RIG_ID=${TINDRELL_RIG_ID:-0}
RIG_NS_CLIENT=tdr${RIG_ID}-client
RIG_NS_RELAY=tdr${RIG_ID}-relay
RIG_NS_INET=tdr${RIG_ID}-inet
RIG_DIR=/tmp/tindrell-e2e-$RIG_ID
# wireguard-go's configuration socket lives in the shared /var/run/wireguard,
# so the relay's interface name carries the run id.
RIG_RELAY_IF=tdr${RIG_ID}relay
RIG_CLIENT_ADDR=198.18.0.2
RIG_RELAY_ADDR=198.18.0.1
# A second address of the relay on the client's side: a second gateway for
# the client's default route to move to.
RIG_RELAY_ADDR2=198.18.0.3
# The machine's own resolver: on the link, but not at the relay's WireGuard
# address, whose pass rule lets port 53 out for WireGuard.
RIG_ISP_DNS=$RIG_RELAY_ADDR2
RIG_RELAY_INET_ADDR=198.19.0.1
RIG_INET_ADDR=198.19.0.2
RIG_TUNNEL_DNS=10.64.0.1
RIG_ACCOUNT=1234567812345678
IP=/usr/sbin/ip


rig_log() { printf '%s\n' "rig: $*" >&2; }

in_client() { "$IP" netns exec "$RIG_NS_CLIENT" "$@"; }
in_relay() { "$IP" netns exec "$RIG_NS_RELAY" "$@"; }
in_inet() { "$IP" netns exec "$RIG_NS_INET" "$@"; }

# The rig's requirements; prints what is missing and fails.
rig_check() {
  local missing=()
  [ "$(id -u)" -eq 0 ] || missing+=("root")
  [ -c /dev/net/tun ] || missing+=("/dev/net/tun")
  local p
  for p in wireguard-go wg nft ping python3 node curl unshare flock; do
    command -v "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ -d "$REPO_ROOT/tools/node/node_modules/@noble/post-quantum" ] || missing+=("tools/node/node_modules (scripts/install-deps)")
  if ((${#missing[@]})); then
    echo "missing: ${missing[*]}"
    return 1
  fi
}

# Ends every process in one of our namespaces, by id: they are all ours.
rig_kill_ns() {
  local ns=$1 pids pid
  pids=$("$IP" netns pids "$ns" 2>/dev/null || true)
  [ -n "$pids" ] || return 0
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    pids=$("$IP" netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] || return 0
    sleep 0.1
  done
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  sleep 0.2
}

# Removes everything of this run id; safe to call at any time, any number of
# times, also when nothing is there.
rig_down() {
  local ns
  if [ -f "$RIG_DIR/unblock-mount" ]; then
    # A mount point that a run made for the command-line client's fixed state
    # path; the mount itself lived only in a private mount namespace.
    local made
    made=$(cat "$RIG_DIR/unblock-mount")
    rmdir "$made" "$(dirname "$made")" "$(dirname "$(dirname "$made")")" 2>/dev/null || true
  fi
  for ns in "$RIG_NS_CLIENT" "$RIG_NS_RELAY" "$RIG_NS_INET"; do
    rig_kill_ns "$ns"
  done
  for ns in "$RIG_NS_CLIENT" "$RIG_NS_RELAY" "$RIG_NS_INET"; do
    [ ! -e "/run/netns/$ns" ] || "$IP" netns del "$ns" 2>/dev/null || true
  done
  rm -f /var/run/wireguard/tdr"$RIG_ID"*.sock
  rm -rf "$RIG_DIR"
}

rig_wait_for() { # seconds, then a command that must succeed
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}

# rig_up: the namespaces, the relay, the internet host, DNS, the post-quantum
# exchange and the control plane; sets RIG_API. The control plane lists the
# relay with port RIG_LISTED_PORT; its wireguard-go listens on RIG_LISTEN_PORT
# (both 51820 unless set; a relay that answers only on 443 is the pair
# 51820, 443).
rig_up() {
  local listen_port=${RIG_LISTEN_PORT:-51820} listed_port=${RIG_LISTED_PORT:-51820}
  rig_down
  unset RIG_API
  mkdir -p "$RIG_DIR/bin" "$RIG_DIR/pf"
  # Root runs these by name: their folder must be root's alone.
  chmod 0755 "$RIG_DIR/bin"
  chmod 700 "$RIG_DIR"

  "$IP" netns add "$RIG_NS_CLIENT"
  "$IP" netns add "$RIG_NS_RELAY"
  "$IP" netns add "$RIG_NS_INET"
  "$IP" link add tdr"$RIG_ID"c0 netns "$RIG_NS_CLIENT" type veth peer name tdr"$RIG_ID"r0 netns "$RIG_NS_RELAY"
  "$IP" link add tdr"$RIG_ID"r1 netns "$RIG_NS_RELAY" type veth peer name tdr"$RIG_ID"i0 netns "$RIG_NS_INET"
  in_client "$IP" link set lo up
  in_relay "$IP" link set lo up
  in_inet "$IP" link set lo up
  in_client "$IP" link set tdr"$RIG_ID"c0 name en0
  in_client "$IP" addr add "$RIG_CLIENT_ADDR/24" dev en0
  in_client "$IP" link set en0 up
  in_client "$IP" route add default via "$RIG_RELAY_ADDR" dev en0
  in_relay "$IP" addr add "$RIG_RELAY_ADDR/24" dev tdr"$RIG_ID"r0
  in_relay "$IP" addr add "$RIG_RELAY_ADDR2/24" dev tdr"$RIG_ID"r0
  in_relay "$IP" link set tdr"$RIG_ID"r0 up
  in_relay "$IP" addr add "$RIG_RELAY_INET_ADDR/24" dev tdr"$RIG_ID"r1
  in_relay "$IP" link set tdr"$RIG_ID"r1 up
  in_relay sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  in_inet "$IP" addr add "$RIG_INET_ADDR/24" dev tdr"$RIG_ID"i0
  in_inet "$IP" link set tdr"$RIG_ID"i0 up
  in_inet "$IP" route add default via "$RIG_RELAY_INET_ADDR"

  # The relay's WireGuard peer.
  (umask 077 && wg genkey >"$RIG_DIR/relay.key")
  wg pubkey <"$RIG_DIR/relay.key" >"$RIG_DIR/relay.pub"
  echo "$listen_port" >"$RIG_DIR/relay-port"
  rig_relay_start || return 1
  in_inet "$IP" route add 10.64.0.0/10 via "$RIG_RELAY_INET_ADDR"

  rig_dns_start
  # The relay side of the post-quantum exchange, independent of our ML-KEM.
  echo ok >"$RIG_DIR/pq-mode"
  in_relay node "$E2E_SRC/pq_relay.mjs" --listen 10.64.0.1 --port 1337 --interface "$RIG_RELAY_IF" \
    --mode-file "$RIG_DIR/pq-mode" --log "$RIG_DIR/pq.log" \
    --noble "$REPO_ROOT/tools/node/node_modules/@noble/post-quantum/ml-kem.js" 2>>"$RIG_DIR/pq.err" &
  # The internet host.
  in_inet python3 "$E2E_SRC/tcp_service.py" serve "$RIG_INET_ADDR" 2>>"$RIG_DIR/inet.err" &
  in_relay python3 "$E2E_SRC/tcp_service.py" serve 10.64.0.1 2>>"$RIG_DIR/relay-tcp.err" &

  # The client's macOS programs and its resolver file.
  local tool
  for tool in route ifconfig netstat networksetup dscacheutil killall pfctl ping; do
    ln -s "$E2E_SRC/kit/macos-kit" "$RIG_DIR/bin/$tool"
  done
  printf 'nameserver %s\n' "$RIG_ISP_DNS" >"$RIG_DIR/resolv.conf"

  # The control plane.
  cat >"$RIG_DIR/relays.json" <<JSON
{"relays": [{"name": "rig-se-1", "country_code": "se", "country_name": "Sweden", "city": "Gothenburg",
             "host": "$RIG_RELAY_ADDR", "port": $listed_port, "public_key": "$(cat "$RIG_DIR/relay.pub")",
             "online": true}],
 "dns": {"ipv4": "$RIG_TUNNEL_DNS", "ipv6": "fc00:bbbb::1"},
 "dns_blocking": null}
JSON
  in_client python3 "$E2E_SRC/control_plane.py" --relays "$RIG_DIR/relays.json" --interface "$RIG_RELAY_IF" \
    --account "$RIG_ACCOUNT" --port-file "$RIG_DIR/api-port" --log "$RIG_DIR/api.log" --faults "$RIG_DIR/api-faults" \
    2>>"$RIG_DIR/api.err" &
  rig_wait_for 10 test -s "$RIG_DIR/api-port" || {
    rig_log "the control plane did not start: $(cat "$RIG_DIR/api.err")"
    return 1
  }
  RIG_API=http://127.0.0.1:$(cat "$RIG_DIR/api-port")
  rig_wait_for 10 in_relay python3 "$E2E_SRC/tcp_service.py" ready 10.64.0.1 1337 || {
    rig_log "the post-quantum exchange did not start: $(cat "$RIG_DIR/pq.err")"
    return 1
  }
  rig_wait_for 10 in_inet python3 "$E2E_SRC/tcp_service.py" ready "$RIG_INET_ADDR" 9000 || {
    rig_log "the internet host did not start: $(cat "$RIG_DIR/inet.err")"
    return 1
  }
  export RIG_API
}

# The relay's wireguard-go with its key, port and addresses; when the control
# plane already knows devices (a relay that comes back), their peers too.
rig_relay_start() {
  in_relay env WG_PROCESS_FOREGROUND=1 wireguard-go "$RIG_RELAY_IF" >>"$RIG_DIR/relay-wg.log" 2>&1 &
  rig_wait_for 10 test -S "/var/run/wireguard/$RIG_RELAY_IF.sock" || {
    rig_log "relay wireguard-go did not start: $(cat "$RIG_DIR/relay-wg.log")"
    return 1
  }
  in_relay wg set "$RIG_RELAY_IF" private-key "$RIG_DIR/relay.key" listen-port "$(cat "$RIG_DIR/relay-port")"
  in_relay "$IP" addr add 10.64.0.1/10 dev "$RIG_RELAY_IF"
  in_relay "$IP" -6 addr add fc00:bbbb::1/64 dev "$RIG_RELAY_IF" nodad
  in_relay "$IP" link set "$RIG_RELAY_IF" mtu 1380 up
  [ -n "${RIG_API-}" ] || return 0
  local pub allowed
  in_client curl -sS "$RIG_API/rig/state" | python3 -c '
import json, sys
for d in json.load(sys.stdin)["devices"].values():
    print(d["public_key"], d["ipv4"] + "/32," + d["ipv6"] + "/128")' |
    while read -r pub allowed; do
      in_relay wg set "$RIG_RELAY_IF" peer "$pub" allowed-ips "$allowed"
    done
}

# The relay's wireguard-go dies; every peer it knew goes with it.
rig_relay_stop() {
  local pid
  for pid in $("$IP" netns pids "$RIG_NS_RELAY"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = wireguard-go ] && kill -KILL "$pid"
  done
  rig_wait_for 5 sh -c "! $IP netns exec $RIG_NS_RELAY $IP link show $RIG_RELAY_IF" || true
  rm -f "/var/run/wireguard/$RIG_RELAY_IF.sock"
}

# DNS: inside the tunnel and the "ISP" one outside it.
rig_dns_start() {
  in_relay python3 "$E2E_SRC/dns_responder.py" "$RIG_TUNNEL_DNS" "$RIG_ISP_DNS" \
    --answer "$RIG_INET_ADDR" --log "$RIG_DIR/dns.log" 2>>"$RIG_DIR/dns.err" &
}

rig_dns_stop() {
  local pid
  for pid in $("$IP" netns pids "$RIG_NS_RELAY"); do
    grep -qa dns_responder.py "/proc/$pid/cmdline" 2>/dev/null && kill -KILL "$pid"
  done
  return 0
}

# Runs a command in the client namespace with the translating kit first on
# PATH; what the service and the command-line client see.
in_client_kit() {
  in_client env PATH="$RIG_DIR/bin:/usr/sbin:/usr/bin:/sbin:/bin" TINDRELL_E2E_DIR="$RIG_DIR" "$@"
}

# Runs one of the rig's Python helpers in the client namespace as an ordinary
# user (uid 65534). The checkout may sit in a folder only root can enter, and
# so may root's own python, so the helper comes on standard input and the
# system's python runs it.
in_client_as_user() { # helper.py args...
  local helper=$1
  shift
  in_client setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 - "$@" <"$helper"
}
