#!/bin/bash
# The real app's window on a virtual display with its own session bus and a
# fake service that starts logged out: the page loads, posts "ready" and draws
# the login view; a typed account number reaches the service as a login
# through the page's bridge; the connected view that follows is drawn and
# written as a screenshot; Control-Q in the page quits the app with status 0.
# Usage: window_smoke.sh <tindrell-app> <fake_service_tool> <window_shot> <fake_tray_host> <screenshot.png>
set -euo pipefail

name=window_smoke
# shellcheck source=window_session.sh
. "$(dirname "$0")/window_session.sh"
window_session_enter "$@"
shot_tool=$3
shot=$5
window_session_start "$1" "$2" "$4" --login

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

window_session_quit
