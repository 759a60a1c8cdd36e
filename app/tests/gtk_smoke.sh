#!/bin/bash
# The real app on a virtual display with its own session bus: it starts
# against a fake service, shows the first status in its indicator menu, and
# quits with status 0 when the menu's "Quit" item is clicked over the bus.
# Usage: gtk_smoke.sh <tindrell-app> <fake_service_tool> <fake_tray_host>
set -euo pipefail

if [ -z "${TINDRELL_SMOKE_INNER:-}" ]; then
  command -v gdbus >/dev/null || { echo "gtk_smoke: gdbus is missing"; exit 1; }
  export TINDRELL_SMOKE_INNER=1
  exec timeout 150 "$(dirname "$0")/desktop_run.sh" "$0" "$@"
fi

app=$1
service_tool=$2
tray_host=$3
work=$(mktemp -d)
trap 'kill "$service" "$host" 2>/dev/null || true; rm -rf "$work"' EXIT

export TINDRELL_SOCKET=$work/control.sock HOME=$work
# A status-bar host, as on a desktop; the app shows its icon only when one is
# on the bus when it starts.
"$tray_host" &
host=$!
for _ in $(seq 1 100); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true && break
  sleep 0.05
done
"$service_tool" "$TINDRELL_SOCKET" &
service=$!
for _ in $(seq 1 100); do [ -S "$TINDRELL_SOCKET" ] && break; sleep 0.05; done

"$app" &
app_pid=$!

menu=/org/ayatana/NotificationItem/tindrell/Menu
layout() {
  gdbus call --session --dest net.tindrell.app --object-path "$menu" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null || true
}

# The first status replaces "Starting…" with the tunnel's state.
reached=
for _ in $(seq 1 200); do
  if layout | grep -q "Not connected"; then reached=1; break; fi
  sleep 0.1
done
[ -n "$reached" ] || { echo "gtk_smoke: the first status never reached the menu"; layout; exit 1; }

quit_id=$(layout | grep -o "<([0-9]*, {'label': <'Quit tindrell'>" | grep -o '[0-9]\+' | head -1)
[ -n "$quit_id" ] || { echo "gtk_smoke: no Quit item"; layout; exit 1; }
gdbus call --session --dest net.tindrell.app --object-path "$menu" \
  --method com.canonical.dbusmenu.Event -- "$quit_id" clicked '<0>' 0 >/dev/null

status=0
wait "$app_pid" || status=$?
echo "gtk_smoke: the app exited with status $status"
exit "$status"
