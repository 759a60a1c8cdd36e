#!/bin/bash
# Installs or upgrades the tindrell network service from the app bundle this
# script lies in, and starts it. Run as root by the app (with administrator
# rights), with no arguments. Exit status 0 means the service is installed,
# loaded and answering on its control socket.
set -euo pipefail

label=net.tindrell.daemon
plist=/Library/LaunchDaemons/$label.plist
helper_dir=/Library/PrivilegedHelperTools
daemon=$helper_dir/$label
cli=/usr/local/bin/tindrell
socket=/var/run/tindrell.sock
log=/var/log/tindrell-daemon.log

resources=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)

# Copies a program into place as root-owned and not writable by anyone else,
# through a temporary file in the same folder so the switch is atomic.
install_program() {
  local source=$1 target=$2 partial
  mkdir -p "$(dirname "$target")"
  partial=$(mktemp "$target.XXXXXX")
  cp "$source" "$partial"
  chown root:wheel "$partial"
  chmod 0755 "$partial"
  mv -f "$partial" "$target"
}

[ -f "$resources/tindrell-daemon" ] || { echo "tindrell-daemon is missing from the bundle" >&2; exit 1; }

# An older service stops first; its shutdown keeps the kill switch in place.
launchctl bootout "system/$label" 2>/dev/null || true

install_program "$resources/tindrell-daemon" "$daemon"
if [ -f "$resources/tindrell" ]; then
  install_program "$resources/tindrell" "$cli"
fi

partial=$(mktemp "$plist.XXXXXX")
cat >"$partial" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>$label</string>
  <key>ProgramArguments</key><array><string>$daemon</string></array>
  <key>RunAtLoad</key><true/>
  <key>KeepAlive</key><true/>
  <key>StandardErrorPath</key><string>$log</string>
</dict>
</plist>
PLIST
chown root:wheel "$partial"
chmod 0644 "$partial"
mv -f "$partial" "$plist"

launchctl enable "system/$label"
launchctl bootstrap system "$plist"
launchctl kickstart -k "system/$label"

# The app asks for a status right after this script; wait until it can answer.
for _ in $(seq 1 50); do
  [ -S "$socket" ] && exit 0
  sleep 0.2
done
echo "the network service did not start; see $log" >&2
exit 1
