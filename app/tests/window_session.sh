# shellcheck shell=bash
# Sourced by the scripts that drive the real app's window on a virtual display
# with its own session bus: a status-bar host, a fake service that appends
# every request line to $requests, and the app, whose window is $window.
# Messages start with $name, which the calling script sets first.
: "${name:?}"

# Runs the calling script again inside the virtual display, unless it is there.
window_session_enter() {
  [ -z "${TINDRELL_SMOKE_INNER:-}" ] || return 0
  command -v xdotool >/dev/null || { echo "$name: xdotool is missing"; exit 1; }
  export TINDRELL_SMOKE_INNER=1
  exec timeout 80 "$(dirname "$0")/desktop_run.sh" --screen 1280x800x24 "$0" "$@"
}

wait_for() { # <what> <tries of 0.1 s> <command...>
  local what=$1 tries=$2
  shift 2
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  echo "$name: $what"
  exit 1
}

find_window() { window=$(xdotool search --onlyvisible --name '^tindrell$' 2>/dev/null | head -1); [ -n "$window" ]; }

# <tindrell-app> <fake_service_tool> <fake_tray_host> <--login|--record>
window_session_start() {
  work=$(mktemp -d)
  trap 'kill "$service" "$host" 2>/dev/null || true; [ -z "${app_pid:-}" ] || kill "$app_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
  export TINDRELL_SOCKET=$work/control.sock HOME=$work
  # A status-bar host, as on a desktop: without one the indicator library
  # takes a fallback path of its own.
  "$3" &
  host=$!
  requests=$work/requests.log
  "$2" "$TINDRELL_SOCKET" "$4" "$requests" &
  service=$!
  for _ in $(seq 1 100); do [ -S "$TINDRELL_SOCKET" ] && break; sleep 0.05; done
  "$1" &
  app_pid=$!
  window=
  wait_for "the window never opened" 300 find_window
}

# Control-Q in the page; the script ends with the app's exit status.
window_session_quit() {
  xdotool key ctrl+q
  local status=0
  wait "$app_pid" || status=$?
  app_pid=
  echo "$name: the app exited with status $status"
  exit "$status"
}
