#!/bin/bash
# Removes the tindrell network service, its launchd job, the command-line
# client and the service's settings. Run as root by the app (with
# administrator rights), with no arguments. The app removes its own login item
# and bundle afterwards.
set -euo pipefail

label=net.tindrell.daemon
plist=/Library/LaunchDaemons/$label.plist
daemon=/Library/PrivilegedHelperTools/$label
cli=/usr/local/bin/tindrell
socket=/var/run/tindrell.sock
state_dir="/Library/Application Support/tindrell"
log=/var/log/tindrell-daemon.log

resources=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)

# A logout first, with the bundle's own client, while the service still runs:
# it disconnects (the service undoes its routes, DNS servers and kill switch
# itself) and removes this device from the account, which nothing can do once
# the service and its settings are gone. Should the logout fail, the
# disconnect is still owed.
if [ -S "$socket" ] && [ -x "$resources/tindrell" ]; then
  TINDRELL_SOCKET=$socket "$resources/tindrell" logout >/dev/null 2>&1 ||
    TINDRELL_SOCKET=$socket "$resources/tindrell" disconnect >/dev/null 2>&1 || true
fi

launchctl bootout "system/$label" 2>/dev/null || true
launchctl disable "system/$label" 2>/dev/null || true

# Whatever the service left behind must not keep this Mac offline.
pfctl -a com.apple/tindrell -F all 2>/dev/null || true

rm -f "$plist" "$daemon" "$cli" "$socket" "$log"
rm -rf "$state_dir"
exit 0
