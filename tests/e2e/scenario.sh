# shellcheck shell=bash
# What every scenario shares: the rig, a skip when the machine cannot host
# it, clean-up on every path, and checks that say what failed.
# shellcheck source=tests/e2e/rig.sh
. "$(dirname "${BASH_SOURCE[0]}")/rig.sh"

SCENARIO=$(basename "$0" .sh)
FAILED=0

say() { printf '%s: %s\n' "$SCENARIO" "$*"; }

scenario_begin() {
  local missing
  if ! missing=$(rig_check); then
    say "skipped: $missing"
    exit 77
  fi
  trap scenario_end EXIT
  trap 'exit 130' INT TERM
  ENGINE_DIRS_BEFORE=$(engine_dirs)
  rig_up
}

scenario_end() {
  local status=$?
  [ "$FAILED" -eq 0 ] || status=1
  if [ "$status" -ne 0 ] && [ -d "$RIG_DIR" ]; then
    local f
    for f in "$RIG_DIR"/*.log "$RIG_DIR"/*.err; do
      [ -s "$f" ] || continue
      echo "----- $(basename "$f") (last 40 lines)"
      tail -n 40 "$f"
    done
  fi
  rig_down
  rig_left_behind || status=1
  if [ "$status" -eq 0 ]; then say "passed"; else say "FAILED"; fi
  exit "$status"
}

# The engines' private folders. Other runs on the machine have theirs too, so
# a run counts only the ones that were not there when it began and that no
# engine uses any more: none holds its lock, no process has it mounted. (A
# service of another run killed meanwhile would be counted too; in CI the
# rigs run one at a time.)
engine_dirs() { compgen -G "$RIG_ENGINE_DIR/tindrell-engine.*" || true; }
engine_dir_in_use() { # folder
  local id p
  flock -n "$1" true 2>/dev/null || return 0
  id=$(stat -c %d:%i "$1" 2>/dev/null) || return 1
  for p in /proc/[0-9]*; do
    [ "$(stat -c %d:%i "$p/root/run/wireguard" 2>/dev/null)" != "$id" ] || return 0
  done
  return 1
}
left_engine_dirs() {
  local d
  for d in $(engine_dirs); do
    grep -qxF -- "$d" <<<"${ENGINE_DIRS_BEFORE-}" && continue
    engine_dir_in_use "$d" || echo "$d"
  done
}

# Nothing of this run id may survive its end.
rig_left_behind() {
  local left=() dirs
  compgen -G "/run/netns/tdr${RIG_ID}-*" >/dev/null && left+=("namespaces")
  compgen -G "/var/run/wireguard/tdr${RIG_ID}[a-z]*.sock" >/dev/null && left+=("wireguard sockets")
  [ -e "$RIG_DIR" ] && left+=("$RIG_DIR")
  mapfile -t dirs < <(left_engine_dirs)
  if ((${#dirs[@]})); then
    left+=("engine folders" "${dirs[@]}")
    # Reported, then removed: they would otherwise stay for good.
    rm -rf -- "${dirs[@]}"
  fi
  rmdir "$RIG_ENGINE_DIR" 2>/dev/null || true
  if ((${#left[@]})); then
    say "left behind: ${left[*]}"
    return 1
  fi
}

# check DESCRIPTION COMMAND...: the command must succeed.
check() {
  local what=$1
  shift
  local out
  if out=$("$@" 2>&1); then
    say "ok: $what"
  else
    say "FAIL: $what"
    printf '%s\n' "$out" | sed 's/^/    /' | tail -n 20
    FAILED=1
  fi
}

# check_not DESCRIPTION COMMAND...: the command must fail.
check_not() {
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    say "FAIL: $what"
    FAILED=1
  else
    say "ok: $what"
  fi
}

# Stops at the first failed check: later steps build on it.
require_ok() { [ "$FAILED" -eq 0 ] || exit 1; }

# Bytes the relay's WireGuard device received from all its peers.
relay_rx_bytes() {
  in_relay wg show "$RIG_RELAY_IF" transfer | awk '{s += $2} END {print s + 0}'
}

grows() { # before-value command... : the command's output must exceed it
  local before=$1
  shift
  local now
  now=$("$@")
  [ "$now" -gt "$before" ] || { echo "was $before, now $now"; return 1; }
}

api() { # METHOD PATH [BODY] [TOKEN]
  local args=(-sS -X "$1" "$RIG_API$2")
  [ -z "${3-}" ] || args+=(-H 'Content-Type: application/json' --data "$3")
  [ -z "${4-}" ] || args+=(-H "Authorization: Bearer $4")
  in_client curl "${args[@]}"
}

# grep for the end of a pipeline: reads all its input, so that the writer
# never dies of SIGPIPE under pipefail.
has() { grep "$@" >/dev/null; }

# The service and the command-line client, inside the client namespace with
# the translating kit first on PATH and the rig's own state and socket.
BUILD_DIR=${TINDRELL_BUILD_DIR:-$REPO_ROOT/build}
DAEMON_BIN=$BUILD_DIR/daemon/src/main/tindrell-daemon
CLI_BIN=$BUILD_DIR/cli/tindrell
DAEMON_PID=

need_programs() {
  local p
  for p in "$DAEMON_BIN" "$CLI_BIN"; do
    if [ ! -x "$p" ]; then
      say "skipped: $p is not built"
      exit 77
    fi
  done
}

service_env() {
  in_client_kit env TINDRELL_API="$RIG_API" TINDRELL_STATE_DIR="$RIG_DIR/state" TINDRELL_ENGINE_FOLDERS="$RIG_ENGINE_DIR" \
    TINDRELL_SOCKET="$RIG_DIR/tindrell.sock" NO_COLOR=1 "$@"
}

daemon_start() {
  service_env "$DAEMON_BIN" >>"$RIG_DIR/daemon.log" 2>&1 &
  DAEMON_PID=$!
  rig_wait_for 20 test -S "$RIG_DIR/tindrell.sock" || {
    say "the service did not start"
    return 1
  }
  rig_wait_for 10 cli status
}

# Processes of the client namespace by their name.
client_pids() { # comm
  local pid
  for pid in $("$IP" netns pids "$RIG_NS_CLIENT" 2>/dev/null); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$1" ] && echo "$pid"
  done
  return 0
}

# wireguard-go processes that run (a killed one stays a zombie until the
# service reaps it).
live_engines() {
  local pid
  for pid in $(client_pids wireguard-go); do
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] || echo "$pid"
  done
}

# The service learns of its engine's death from the end of the engine's
# output, which comes only as the process exits: after SIGKILL the kernel
# first tears the tunnel device down, tens of milliseconds on a slow
# machine. From the exit on, a status may say connected for this long more.
ENGINE_NOTICE_MS=500

# Kills the engine (SIGKILL) and asks the status back to back while it dies
# and for 3 s after it exited; fails when a status says connected too late
# (see above) while no new engine runs. The figures go to
# $RIG_DIR/engine-death.
engine_killed_and_watched() { # engine pid
  python3 "$E2E_SRC/engine_death.py" "$RIG_DIR/tindrell.sock" "$1" "$ENGINE_NOTICE_MS" >"$RIG_DIR/engine-death" 2>&1 ||
    { cat "$RIG_DIR/engine-death"; return 1; }
}

# Stops the service with the signal and waits for it to end; after SIGTERM
# the result is the service's exit status.
daemon_stop() { # signal
  local sig=${1:-TERM} pid status=0
  for pid in $(client_pids tindrell-daemon); do kill -"$sig" "$pid" 2>/dev/null || true; done
  if [ -n "$DAEMON_PID" ]; then wait "$DAEMON_PID" 2>/dev/null || status=$?; fi
  DAEMON_PID=
  rig_wait_for 10 test -z "$(client_pids tindrell-daemon)"
  [ "$sig" = TERM ] || status=0
  return "$status"
}

# The last step of a scenario: SIGTERM ends the service with status 0 (under
# the sanitizers, also without leaks).
daemon_stop_cleanly() {
  local status=0
  daemon_stop TERM || status=$?
  check "SIGTERM ends the service with status 0" test "$status" -eq 0
  [ "$status" -eq 0 ] || tail -n 30 "$RIG_DIR/daemon.log"
}

cli() { service_env "$CLI_BIN" "$@"; }

status_json() { cli status --json; }

# A started service, logged in and connected with the kill switch on (or as
# given); the scenario ends here unless all of it holds.
# shellcheck disable=SC2120 # the setting is optional
connected_with_kill_switch() { # [on|off]
  daemon_start
  check "log in" cli login "$RIG_ACCOUNT"
  check "kill switch ${1:-on}" cli set kill-switch "${1:-on}"
  check "connect" cli connect
  check "the status says connected" wait_state 30 connected
  require_ok
}

json_field() { # python expression on the status object `s`
  status_json | python3 -c "import json,sys; s=json.load(sys.stdin); print($1)"
}

tunnel_state() { json_field 's["tunnel"]["state"]'; }

wait_state() { # seconds state
  local limit=$1 want=$2 end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    [ "$(tunnel_state 2>/dev/null)" = "$want" ] && return 0
    sleep 0.2
  done
  echo "tunnel state after ${limit}s: $(tunnel_state 2>&1)"
  return 1
}

# The tunnel interface the service's engine made (utunN).
client_tunnel_if() { in_client "$IP" -o link show | awk -F': ' '$2 ~ /^utun/ {print $2; exit}'; }

# `tindrell unblock` reads and edits the state file at its fixed macOS path;
# the rig binds its service's state folder over that path in a private mount
# namespace. The mount point is made only when missing, and removed by
# rig_down.
UNBLOCK_STATE_DIR="/Library/Application Support/tindrell"
cli_unblock() {
  if [ ! -d "$UNBLOCK_STATE_DIR" ]; then
    echo "$UNBLOCK_STATE_DIR" >"$RIG_DIR/unblock-mount"
    mkdir -p "$UNBLOCK_STATE_DIR"
  fi
  # shellcheck disable=SC2016 # expanded by the inner shell
  service_env unshare --mount --propagation private \
    bash -c 'mount --bind "$1" "$2" && exec "$3" unblock' _ "$RIG_DIR/state" "$UNBLOCK_STATE_DIR" "$CLI_BIN"
}
