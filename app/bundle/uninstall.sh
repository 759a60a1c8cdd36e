#!/bin/bash
# Removes the tindrell network service, its launchd job, the command-line
# client and the service's settings. Run as root by the app (with
# administrator rights), with no arguments. The app removes its own login item
# and bundle afterwards.
set -euo pipefail

label=net.tindrell.daemon
plist=/Library/LaunchDaemons/$label.plist
helper_dir=/Library/PrivilegedHelperTools
daemon=$helper_dir/$label
root_client=$helper_dir/net.tindrell.client
cli=/usr/local/bin/tindrell
socket=/var/run/tindrell.sock
state_dir="/Library/Application Support/tindrell"
log=/var/log/tindrell-daemon.log
# Seconds the script waits for each answer of the service, where the client
# itself would wait 90 s: enough for a logout's one call to the control plane
# (15 s at most). A logout the service has begun is finished before it stops,
# since its stop waits for the same lock.
client_limit=20

resources=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)

# Runs a command for at most client_limit seconds; ends with 124 when it had
# to be stopped. macOS has no timeout program, and its bash is 3.2.
bounded() {
  local pid ticks=$((client_limit * 10))
  "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$ticks" -le 0 ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return 124
    fi
    ticks=$((ticks - 1))
    sleep 0.1
  done
  wait "$pid"
}

# A logout first, while the service still runs: it disconnects (the service
# undoes its routes, DNS servers and kill switch itself) and removes this
# device from the account, which nothing can do once the service and its
# settings are gone. Should the logout fail, the disconnect is still owed; a
# service that does not answer at all is stopped without either. Root's own
# copy of the client is used where the installer put one, else the bundle's.
client=
for candidate in "$root_client" "$resources/tindrell"; do
  if [ -f "$candidate" ] && [ -x "$candidate" ]; then
    client=$candidate
    break
  fi
done
if [ -S "$socket" ] && [ -n "$client" ]; then
  status=0
  bounded env TINDRELL_SOCKET="$socket" "$client" logout >/dev/null 2>&1 || status=$?
  if [ "$status" = 124 ]; then
    echo "the network service did not answer within $client_limit s; it is stopped without logging out" >&2
  elif [ "$status" != 0 ]; then
    bounded env TINDRELL_SOCKET="$socket" "$client" disconnect >/dev/null 2>&1 || true
  fi
fi

launchctl bootout "system/$label" 2>/dev/null || true
launchctl disable "system/$label" 2>/dev/null || true

# What a dead or silent service could not undo, the client undoes as root now
# that the service is stopped: the kill switch's anchor, every packet-filter
# reference on record, and this Mac's own DNS servers, whose only record is in
# the state folder. So the folder goes only once the client has put all of it
# back without a word of complaint; otherwise it stays, and a service
# installed again finds the record and puts the servers back when it starts.
undone=false
if [ -n "$client" ]; then
  status=0
  complaints=$(bounded env TINDRELL_SOCKET="$socket" "$client" unblock 2>&1 >/dev/null) || status=$?
  if [ "$status" = 0 ] && [ -z "$complaints" ]; then
    undone=true
  elif [ "$status" = 124 ]; then
    echo "the release of the kill switch and the DNS servers did not end within $client_limit s" >&2
  else
    echo "the release of the kill switch and the DNS servers did not undo everything (status $status)${complaints:+: $complaints}" >&2
  fi
else
  echo "no command-line client is left to release the kill switch and put the DNS servers back" >&2
fi

# Whatever the service left behind must not keep this Mac offline.
pfctl -a com.apple/tindrell -F all 2>/dev/null || true

rm -f "$plist" "$daemon" "$root_client" "$socket" "$log"
if $undone; then
  rm -rf "$state_dir"
else
  echo "$state_dir is left in place: it holds the record of this Mac's own DNS servers" >&2
fi
# The user's copy lies in a folder that is often the user's, who may have put
# anything at its path: what cannot be removed there is left, and the
# uninstall goes on.
rm -f "$cli" 2>/dev/null || echo "$cli could not be removed; it is left in place" >&2
# The settings are not all gone, so this is no success.
$undone || exit 1
exit 0
