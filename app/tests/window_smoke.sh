#!/bin/bash
# The real app's window on a virtual display with its own session bus and a
# fake service that starts logged out: the page loads, posts "ready" and draws
# the login view; a typed account number reaches the service as a login
# through the page's bridge; the connected view that follows is drawn and
# written as a screenshot; Control-Q in the page quits the app with status 0.
# Usage: window_smoke.sh <tindrell-app> <fake_service_tool> <window_shot> <fake_tray_host> <screenshot.png>
set -euo pipefail

if [ -z "${TINDRELL_SMOKE_INNER:-}" ]; then
  command -v xdotool >/dev/null || { echo "window_smoke: xdotool is missing"; exit 1; }
  export TINDRELL_SMOKE_INNER=1
  exec timeout 80 "$(dirname "$0")/desktop_run.sh" --screen 1280x800x24 "$0" "$@"
fi

app=$1
service_tool=$2
shot_tool=$3
tray_host=$4
shot=$5
work=$(mktemp -d)
trap 'kill "$service" "$host" 2>/dev/null || true; [ -z "${app_pid:-}" ] || kill "$app_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

export TINDRELL_SOCKET=$work/control.sock HOME=$work
# A status-bar host, as on a desktop: without one the indicator library takes
# a fallback path of its own.
"$tray_host" &
host=$!
requests=$work/requests.log
"$service_tool" "$TINDRELL_SOCKET" --login "$requests" &
service=$!
for _ in $(seq 1 100); do [ -S "$TINDRELL_SOCKET" ] && break; sleep 0.05; done

"$app" &
app_pid=$!

wait_for() { # <what> <tries of 0.1 s> <command...>
  local what=$1 tries=$2
  shift 2
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  echo "window_smoke: $what"
  exit 1
}

window=
find_window() { window=$(xdotool search --onlyvisible --name '^tindrell$' 2>/dev/null | head -1); [ -n "$window" ]; }
wait_for "the window never opened" 300 find_window

# The login view exists only once the page has posted "ready" and drawn the
# view of a logged-out service; its number field takes the focus itself.
type_number() {
  # No window manager: the keyboard follows the pointer.
  xdotool mousemove --window "$window" 300 400
  xdotool type --delay 20 "1234567890123456"
  xdotool key Return
}
logged_in() { grep -q '"cmd":"login","account_number":"1234567890123456"' "$requests"; }
for attempt in $(seq 1 10); do
  sleep 1
  type_number
  for _ in $(seq 1 20); do logged_in && break 2; sleep 0.1; done
  xdotool key ctrl+a BackSpace
  [ "$attempt" -lt 10 ] || { echo "window_smoke: the page never sent the login"; cat "$requests"; exit 1; }
done

# The login's answer is connected; give the page a moment to draw it.
sleep 2
wait_for "no screenshot of the window" 50 "$shot_tool" tindrell "$shot"

xdotool key ctrl+q
status=0
wait "$app_pid" || status=$?
app_pid=
echo "window_smoke: the app exited with status $status"
exit "$status"
