# shellcheck shell=bash
# The end-to-end rig: three network namespaces joined by veth pairs, nothing
# else. Sourced by the scenarios, the demo and the benchmarks; `tests/e2e/rig
# up|down` drives it by hand.
#
#   client (198.18.0.2) --veth-- relay (198.18.0.1 | 198.19.0.1) --veth-- inet (198.19.0.2)
#                                  |
#                                  +--veth-- relay2 (198.18.2.2), only when RIG_RELAYS=2
#
# client: the service, its engine, the control plane on 127.0.0.1, the
#         translating kit of macOS programs; its default route goes to relay.
# relay:  wireguard-go (10.64.0.1, fc00:bbbb::1) on the WireGuard port(s),
#         the post-quantum exchange on 10.64.0.1:1337, DNS on 10.64.0.1:53,
#         and "ISP" DNS on 198.18.0.3:53; forwards between its two sides.
# inet:   one host on the internet: answers ping, TCP sink/echo on 9000/9001.
# relay2: a second relay of the same country behind the first one's router,
#         with its own wireguard-go, exchange and DNS on 10.64.0.1; it hides
#         its clients behind its own address, as relays do.
#
# The client's link can drop and come back, and the client can move to
# another network (rig_client_link, rig_client_move); the relay's side of the
# link then plays that network's gateway.
#
# Every run owns the names of its id (TINDRELL_RIG_ID, default 0) and removes
# whatever an earlier run of that id left behind before it starts.

E2E_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_ROOT=$(cd "$E2E_SRC/../.." && pwd)
RIG_ID=${TINDRELL_RIG_ID:-0}
RIG_NS_CLIENT=tdr${RIG_ID}-client
RIG_NS_RELAY=tdr${RIG_ID}-relay
RIG_NS_INET=tdr${RIG_ID}-inet
RIG_NS_RELAY2=tdr${RIG_ID}-relay2
RIG_DIR=/tmp/tindrell-e2e-$RIG_ID
# The client's engines make their private folders here, one place per rig, so
# that rigs running side by side never count each other's as left behind.
RIG_ENGINE_DIR=/var/run/tindrell-e2e-$RIG_ID-engines
# wireguard-go's configuration socket lives in the shared /var/run/wireguard,
# so the relay's interface name carries the run id.
RIG_RELAY_IF=tdr${RIG_ID}relay
RIG_RELAY2_IF=tdr${RIG_ID}relay2
RIG_RELAY2_ADDR=198.18.2.2
RIG_RELAY2_GW=198.18.2.1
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

# The networks the client can be on: its address with prefix, and the gateway
# that the relay's side of the link plays. The office's 10.0.0.0/8 covers the
# relay's inner address 10.64.0.1.
rig_network() { # name -> "address/prefix gateway/prefix"
  case $1 in
  home) echo "$RIG_CLIENT_ADDR/24 $RIG_RELAY_ADDR/24" ;;
  cafe) echo "192.168.77.20/24 192.168.77.1/24" ;;
  office) echo "10.20.0.2/8 10.0.0.1/8" ;;
  *) return 1 ;;
  esac
}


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
  for ns in "$RIG_NS_CLIENT" "$RIG_NS_RELAY" "$RIG_NS_INET" "$RIG_NS_RELAY2"; do
    rig_kill_ns "$ns"
  done
  for ns in "$RIG_NS_CLIENT" "$RIG_NS_RELAY" "$RIG_NS_INET" "$RIG_NS_RELAY2"; do
    [ ! -e "/run/netns/$ns" ] || "$IP" netns del "$ns" 2>/dev/null || true
  done
  # A letter after the id: rig 1 must not take rig 10's sockets.
  rm -f /var/run/wireguard/tdr"$RIG_ID"[a-z]*.sock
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
# 51820, 443). RIG_RELAYS=2 adds the second relay.
rig_up() {
  local listen_port=${RIG_LISTEN_PORT:-51820} listed_port=${RIG_LISTED_PORT:-51820}
  rig_down
  unset RIG_API
  mkdir -p "$RIG_DIR/bin" "$RIG_DIR/pf"
  mkdir -p -m 0700 "$RIG_ENGINE_DIR"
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
  # Only what the link itself carries is answered on it: the relay's inner
  # address is not on any network the client joins.
  in_relay sysctl -qw net.ipv4.conf.tdr"$RIG_ID"r0.arp_ignore=1
  in_relay "$IP" link set tdr"$RIG_ID"r0 up
  in_relay "$IP" addr add "$RIG_RELAY_INET_ADDR/24" dev tdr"$RIG_ID"r1
  in_relay "$IP" link set tdr"$RIG_ID"r1 up
  in_relay sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  in_inet "$IP" addr add "$RIG_INET_ADDR/24" dev tdr"$RIG_ID"i0
  in_inet "$IP" link set tdr"$RIG_ID"i0 up
  in_inet "$IP" route add default via "$RIG_RELAY_INET_ADDR"

  echo home >"$RIG_DIR/network"

  # The relay's WireGuard peer.
  (umask 077 && wg genkey >"$RIG_DIR/relay.key")
  wg pubkey <"$RIG_DIR/relay.key" >"$RIG_DIR/relay.pub"
  echo "$listen_port" >"$RIG_DIR/relay-port"
  rig_relay_start || return 1
  in_inet "$IP" route add 10.64.0.0/10 via "$RIG_RELAY_INET_ADDR"
  if [ "${RIG_RELAYS:-1}" = 2 ]; then
    rig_relay2_up || return 1
  fi

  rig_dns_start
  # The relay side of the post-quantum exchange, independent of our ML-KEM.
  echo ok >"$RIG_DIR/pq-mode"
  in_relay node "$E2E_SRC/pq_relay.mjs" --listen 10.64.0.1 --port 1337 --interface "$RIG_RELAY_IF" \
    --mode-file "$RIG_DIR/pq-mode" --log "$RIG_DIR/pq.log" \
    --noble "$REPO_ROOT/tools/node/node_modules/@noble/post-quantum/ml-kem.js" 2>>"$RIG_DIR/pq.err" &
  # The internet host.
  in_inet python3 "$E2E_SRC/tcp_service.py" serve "$RIG_INET_ADDR" 2>>"$RIG_DIR/inet.err" &
  in_relay python3 "$E2E_SRC/tcp_service.py" serve 10.64.0.1 2>>"$RIG_DIR/relay-tcp.err" &
  [ ! -e "$RIG_DIR/relay2.key" ] || rig_relay2_services

  # The client's macOS programs and its resolver file.
  local tool
  for tool in route ifconfig netstat networksetup dscacheutil killall pfctl ping; do
    ln -s "$E2E_SRC/kit/macos-kit" "$RIG_DIR/bin/$tool"
  done
  printf 'nameserver %s\n' "$RIG_ISP_DNS" >"$RIG_DIR/resolv.conf"

  # The control plane.
  local second="" interfaces=(--interface "$RIG_RELAY_IF")
  if [ -e "$RIG_DIR/relay2.key" ]; then
    second=",
            {\"name\": \"rig-se-2\", \"country_code\": \"se\", \"country_name\": \"Sweden\", \"city\": \"Stockholm\",
             \"host\": \"$RIG_RELAY2_ADDR\", \"port\": 51820, \"public_key\": \"$(cat "$RIG_DIR/relay2.pub")\",
             \"online\": true}"
    interfaces+=(--interface "$RIG_RELAY2_IF")
  fi
  cat >"$RIG_DIR/relays.json" <<JSON
{"relays": [{"name": "rig-se-1", "country_code": "se", "country_name": "Sweden", "city": "Gothenburg",
             "host": "$RIG_RELAY_ADDR", "port": $listed_port, "public_key": "$(cat "$RIG_DIR/relay.pub")",
             "online": true}$second],
 "dns": {"ipv4": "$RIG_TUNNEL_DNS", "ipv6": "fc00:bbbb::1"},
 "dns_blocking": null}
JSON
  # On a loaded machine a Python start inside a namespace has taken over 10 s;
  # each wait ends as soon as its service answers.
  in_client python3 "$E2E_SRC/control_plane.py" --relays "$RIG_DIR/relays.json" "${interfaces[@]}" \
    --account "$RIG_ACCOUNT" --port-file "$RIG_DIR/api-port" --log "$RIG_DIR/api.log" --faults "$RIG_DIR/api-faults" \
    2>>"$RIG_DIR/api.err" &
  rig_wait_for 60 test -s "$RIG_DIR/api-port" || {
    rig_log "the control plane did not start: $(cat "$RIG_DIR/api.err")"
    return 1
  }
  RIG_API=http://127.0.0.1:$(cat "$RIG_DIR/api-port")
  rig_wait_for 60 in_relay python3 "$E2E_SRC/tcp_service.py" ready 10.64.0.1 1337 || {
    rig_log "the post-quantum exchange did not start: $(cat "$RIG_DIR/pq.err")"
    return 1
  }
  rig_wait_for 60 in_inet python3 "$E2E_SRC/tcp_service.py" ready "$RIG_INET_ADDR" 9000 || {
    rig_log "the internet host did not start: $(cat "$RIG_DIR/inet.err")"
    return 1
  }
  if [ -e "$RIG_DIR/relay2.key" ]; then
    rig_wait_for 60 "$IP" netns exec "$RIG_NS_RELAY2" python3 "$E2E_SRC/tcp_service.py" ready 10.64.0.1 1337 || {
      rig_log "the second relay's exchange did not start: $(cat "$RIG_DIR/pq2.err")"
      return 1
    }
  fi
  export RIG_API
}

# The second relay's namespace behind the first relay's router, and its
# WireGuard peer.
rig_relay2_up() {
  local in2=("$IP" netns exec "$RIG_NS_RELAY2")
  "$IP" netns add "$RIG_NS_RELAY2"
  "$IP" link add tdr"$RIG_ID"r2 netns "$RIG_NS_RELAY" type veth peer name tdr"$RIG_ID"s0 netns "$RIG_NS_RELAY2"
  "${in2[@]}" "$IP" link set lo up
  in_relay "$IP" addr add "$RIG_RELAY2_GW/24" dev tdr"$RIG_ID"r2
  in_relay "$IP" link set tdr"$RIG_ID"r2 up
  "${in2[@]}" "$IP" addr add "$RIG_RELAY2_ADDR/24" dev tdr"$RIG_ID"s0
  "${in2[@]}" "$IP" link set tdr"$RIG_ID"s0 up
  "${in2[@]}" "$IP" route add default via "$RIG_RELAY2_GW"
  "${in2[@]}" sysctl -qw net.ipv4.ip_forward=1
  printf '%s\n' "table ip tdr_relay2_nat {" "  chain post {" \
    "    type nat hook postrouting priority 100; policy accept;" \
    "    oifname \"tdr${RIG_ID}s0\" ip saddr 10.64.0.0/10 masquerade" "  }" "}" | "${in2[@]}" nft -f - || return 1
  (umask 077 && wg genkey >"$RIG_DIR/relay2.key")
  wg pubkey <"$RIG_DIR/relay2.key" >"$RIG_DIR/relay2.pub"
  echo 51820 >"$RIG_DIR/relay2-port"
  rig_relay_start 2
}

# The second relay's exchange and DNS, on the same mode file as the first's.
rig_relay2_services() {
  local in2=("$IP" netns exec "$RIG_NS_RELAY2")
  "${in2[@]}" node "$E2E_SRC/pq_relay.mjs" --listen 10.64.0.1 --port 1337 --interface "$RIG_RELAY2_IF" \
    --mode-file "$RIG_DIR/pq-mode" --log "$RIG_DIR/pq2.log" \
    --noble "$REPO_ROOT/tools/node/node_modules/@noble/post-quantum/ml-kem.js" 2>>"$RIG_DIR/pq2.err" &
  "${in2[@]}" python3 "$E2E_SRC/dns_responder.py" "$RIG_TUNNEL_DNS" --answer "$RIG_INET_ADDR" \
    --log "$RIG_DIR/dns2.log" 2>>"$RIG_DIR/dns2.err" &
}

# Relay 1 (the default) or 2: its namespace, interface, name and files.
rig_relay_vars() { # n
  case ${1:-1} in
  1) R_NS=$RIG_NS_RELAY R_IF=$RIG_RELAY_IF R_NAME=rig-se-1 R_FILE=$RIG_DIR/relay ;;
  2) R_NS=$RIG_NS_RELAY2 R_IF=$RIG_RELAY2_IF R_NAME=rig-se-2 R_FILE=$RIG_DIR/relay2 ;;
  *) rig_log "no relay ${1}"; return 1 ;;
  esac
}

# One admin request to the control plane: method, path, JSON body.
rig_api_admin() {
  in_client curl -sSf -X "$1" -H 'Content-Type: application/json' --data "$3" "$RIG_API$2" >/dev/null
}

# A relay's wireguard-go (relay 1 unless told) with its key, port and
# addresses; when the control plane already knows devices (a relay that comes
# back), the peers it serves too.
rig_relay_start() { # [n]
  local R_NS R_IF R_NAME R_FILE
  rig_relay_vars "${1:-1}" || return 1
  local in_r=("$IP" netns exec "$R_NS")
  "${in_r[@]}" env WG_PROCESS_FOREGROUND=1 wireguard-go "$R_IF" >>"$R_FILE-wg.log" 2>&1 &
  rig_wait_for 60 test -S "/var/run/wireguard/$R_IF.sock" || {
    rig_log "relay wireguard-go did not start: $(cat "$R_FILE-wg.log")"
    return 1
  }
  "${in_r[@]}" wg set "$R_IF" private-key "$R_FILE.key" listen-port "$(cat "$R_FILE-port")"
  "${in_r[@]}" "$IP" addr add 10.64.0.1/10 dev "$R_IF"
  "${in_r[@]}" "$IP" -6 addr add fc00:bbbb::1/64 dev "$R_IF" nodad
  "${in_r[@]}" "$IP" link set "$R_IF" mtu 1380 up
  [ -n "${RIG_API-}" ] || return 0
  local pub allowed
  in_client curl -sS "$RIG_API/rig/state" | python3 -c '
import json, sys
for d in json.load(sys.stdin)["served"]:
    print(d["public_key"], d["ipv4"] + "/32," + d["ipv6"] + "/128")' |
    while read -r pub allowed; do
      "${in_r[@]}" wg set "$R_IF" peer "$pub" allowed-ips "$allowed"
    done
}

# A relay's wireguard-go dies; every peer it knew goes with it.
rig_relay_stop() { # [n]
  local R_NS R_IF R_NAME R_FILE pid
  rig_relay_vars "${1:-1}" || return 1
  for pid in $("$IP" netns pids "$R_NS"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = wireguard-go ] && kill -KILL "$pid"
  done
  rig_wait_for 5 sh -c "! $IP netns exec $R_NS $IP link show $R_IF" || true
  rm -f "/var/run/wireguard/$R_IF.sock"
}

# The control plane lists a relay (yes) or withdraws it from its list (no).
rig_relay_listed() { # n yes|no
  local R_NS R_IF R_NAME R_FILE listed=true
  rig_relay_vars "$1" || return 1
  [ "$2" = yes ] || listed=false
  rig_api_admin PUT "/rig/relays/$R_NAME" "{\"listed\": $listed}"
}

# The relay takes a new key, and the control plane lists it: a client that
# holds the old key reaches nobody there any more.
rig_relay_rekey() { # n
  local R_NS R_IF R_NAME R_FILE
  rig_relay_vars "$1" || return 1
  (umask 077 && wg genkey >"$R_FILE.key.new")
  mv "$R_FILE.key.new" "$R_FILE.key"
  wg pubkey <"$R_FILE.key" >"$R_FILE.pub"
  if [ -S "/var/run/wireguard/$R_IF.sock" ]; then
    "$IP" netns exec "$R_NS" wg set "$R_IF" private-key "$R_FILE.key" || return 1
  fi
  rig_api_admin PUT "/rig/relays/$R_NAME" "{\"public_key\": \"$(cat "$R_FILE.pub")\"}"
}

# Every product request answered so (a status such as 503, "slow N",
# "close" or "silent", as in control_plane.py), or as usual when empty.
rig_api_answer() { # [answer]
  if [ -n "${1-}" ]; then
    rig_api_admin PUT /rig/answer "{\"answer\": \"$1\"}"
  else
    rig_api_admin PUT /rig/answer '{"answer": null}'
  fi
}

# The account expires (yes): the control plane says so, and its relays stop
# serving the account's devices; or it is paid again (no).
rig_account_expired() { # yes|no
  local expired=true
  [ "$1" = yes ] || expired=false
  rig_api_admin PUT /rig/account "{\"expired\": $expired}"
}

# The client's link drops (down), as Wi-Fi does: its address, the on-link
# route and the default route go with it; or it comes back (up) on the
# network it was on.
rig_client_link() { # down|up
  local net addr gw
  if [ "$1" = down ]; then
    in_client "$IP" link set en0 down
    in_client "$IP" -4 addr flush dev en0
    return 0
  fi
  net=$(cat "$RIG_DIR/network")
  read -r addr gw <<<"$(rig_network "$net")"
  in_client "$IP" link set en0 up
  in_client "$IP" addr replace "$addr" dev en0
  in_client "$IP" route replace default via "${gw%/*}" dev en0
}

# The client leaves its network and joins another (home, cafe or office);
# the relay's side of the link becomes that network's gateway.
rig_client_move() { # network
  local old addr gw
  rig_network "$1" >/dev/null || { rig_log "no network $1"; return 1; }
  old=$(cat "$RIG_DIR/network")
  rig_client_link down
  if [ "$old" != home ] && [ "$old" != "$1" ]; then
    read -r addr gw <<<"$(rig_network "$old")"
    in_relay "$IP" addr del "$gw" dev tdr"$RIG_ID"r0 2>/dev/null || true
  fi
  if [ "$1" != home ]; then
    read -r addr gw <<<"$(rig_network "$1")"
    in_relay "$IP" addr replace "$gw" dev tdr"$RIG_ID"r0
  fi
  echo "$1" >"$RIG_DIR/network"
  rig_client_link up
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
