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

# Nothing of this run id may survive its end.
rig_left_behind() {
  local left=()
  "$IP" netns list | grep -q "^tdr${RIG_ID}-" && left+=("namespaces")
  compgen -G "/var/run/wireguard/tdr${RIG_ID}*.sock" >/dev/null && left+=("wireguard sockets")
  [ -e "$RIG_DIR" ] && left+=("$RIG_DIR")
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
