#!/bin/bash
# The real app's window by keyboard on a virtual display, against a fake
# service that is logged in: with the settings sheet closed, Tab from the
# location field never reaches the sheet's switches (Tab, Tab, Space once
# turned the kill switch off unseen); opened with Control-comma, the sheet
# takes the focus and its switch answers Tab and Space; Escape hands the
# focus back, so that a Space after it flips nothing.
# Usage: sheet_keyboard.sh <tindrell-app> <fake_service_tool> <fake_tray_host>
set -euo pipefail

name=sheet_keyboard
# shellcheck source=window_session.sh
. "$(dirname "$0")/window_session.sh"
window_session_enter "$@"
window_session_start "$1" "$2" "$3" --record

flips() { grep -c '"cmd":"set_kill_switch"' "$requests" || true; }
# No window manager: the keyboard follows the pointer. The location field
# takes the focus itself once the main view is drawn.
xdotool mousemove --window "$window" 600 20
sleep 3

xdotool key Tab Tab space
sleep 2
[ "$(flips)" = 0 ] || { echo "sheet_keyboard: the closed sheet's kill switch took the keyboard"; exit 1; }

# Tab may have left the page's end for the band: close the sheet in case its
# Settings button took the Space.
xdotool key Escape
sleep 1

# Open: the close button has the focus, Tab reaches the kill switch. The page
# may still be drawing: try a few times.
for attempt in $(seq 1 5); do
  xdotool key ctrl+comma
  sleep 1
  xdotool key Tab space
  for _ in $(seq 1 20); do [ "$(flips)" = 1 ] && break 2; sleep 0.1; done
  xdotool key Escape
  [ "$attempt" -lt 5 ] || { echo "sheet_keyboard: the open sheet's kill switch never answered"; exit 1; }
done

# Escape gives the focus back to what opened the sheet: the Space after it
# flips nothing.
xdotool key Escape
sleep 1
xdotool key space
sleep 2
[ "$(flips)" = 1 ] || { echo "sheet_keyboard: a key after closing the sheet flipped a switch"; exit 1; }

window_session_quit
