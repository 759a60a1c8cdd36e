#!/bin/bash
# Runs a command on a virtual display and a session bus of its own, so that
# nothing depends on a bus being autolaunched (that needs a package the
# project does not install) and a copy of the app on a developer's desktop is
# never activated instead.
#
# The display is started here rather than through xvfb-run, which starts its
# server without -noreset: such a server resets whenever its last set-up
# client leaves, and closes every connection still in its set-up then. A
# slow client (the app under the sanitizers) that connects while a short one
# (xdotool) leaves is cut off and cannot open the display. xvfb-run also picks
# the number by looking for lock files, and signals its server at the end
# without waiting for it. Here the server takes a free number itself
# (-displayfd: bound before it is reported, so no two servers share one),
# never resets, and is gone before this script ends; its own messages are
# shown when the command fails.
# Usage: desktop_run.sh [--screen WxHxD] <command> [args...]
set -euo pipefail
for tool in Xvfb xauth mcookie dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "desktop_run: $tool is missing"; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
screen=1280x1024x24
if [ "${1:-}" = --screen ]; then
  screen=$2
  shift 2
fi
# The desktop libraries keep process-long allocations (font caches, type
# registrations, the bus connection) that are not ours to report; the
# suppressions name a frame inside those libraries. They are built without
# frame pointers, so the fast unwinder stops before it reaches such a frame:
# take full stacks instead. A leak of our own still fails the test.
export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan-desktop.supp:print_suppressions=0:fast_unwind_on_malloc=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$here/ubsan-desktop.supp

work=$(mktemp -d)
server=
# shellcheck disable=SC2317 # called by the EXIT trap
stop_display() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_display EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

show_server_log() {
  [ -s "$work/server.log" ] || return 0
  echo "desktop_run: the virtual display said:"
  sed 's/^/  /' "$work/server.log"
}

# Only clients holding this run's cookie may use the display. The server
# takes every cookie in its file whatever display the entry names; the
# clients' entry for the real number is added once the server reports it.
cookie=$(mcookie)
export XAUTHORITY=$work/Xauthority
: >"$XAUTHORITY"
xauth -q add :0 . "$cookie"
mkfifo "$work/ready"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset -auth "$XAUTHORITY" \
  3>"$work/ready" >"$work/server.log" 2>&1 &
server=$!
number=
read -r -t 30 number <"$work/ready" || true
if ! [[ "$number" =~ ^[0-9]+$ ]]; then
  echo "desktop_run: the virtual display did not start"
  show_server_log
  exit 1
fi
xauth -q add ":$number" . "$cookie"
export DISPLAY=:$number
unset WAYLAND_DISPLAY

status=0
dbus-run-session -- "$@" || status=$?
[ "$status" -eq 0 ] || show_server_log
exit "$status"
