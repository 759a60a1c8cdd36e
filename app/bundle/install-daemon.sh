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

# Copies a program into place as root-owned and not writable by anyone else.
# It is made ready in the staging folder, which only root can write, and then
# renamed into place: /usr/local/bin often belongs to an ordinary user, who
# could swap a file staged there for a symbolic link between two steps, and
# chown or chmod would follow it. The move names the folder, not the file, so
# that a link put at the target is replaced and never followed into a folder
# it points to.
install_program() {
  local source=$1 target=$2 staged
  staged=$stage/$(basename "$target")
  cp "$source" "$staged" &&
    chown root:wheel "$staged" &&
    chmod 0755 "$staged" &&
    mv -f "$staged" "$(dirname "$target")/"
}

# True when no one but root can rename or replace a folder on the way to the
# given folder; the folder itself may belong to anyone. A missing folder is
# made by root later, and only the owner of the one above could make it first.
parents_root_only() {
  local dir=$1
  while [ "$dir" != / ]; do
    dir=$(dirname "$dir")
    [ -e "$dir" ] || [ -L "$dir" ] || continue
    [ -n "$(find -H "$dir" -prune -type d -user 0 \( -group 0 -o ! -perm -0020 \) ! -perm -0002)" ] || return 1
  done
}

# The mount point a path lies on: the last column of POSIX df output.
mount_point() {
  df -P "$1" | sed -n '2s/^.* [0-9][0-9]*% *//p'
}

# True when the command-line client can be renamed into its folder: the
# folder's parents are root's, and the folder is on the staging folder's file
# system (across file systems mv copies into the folder instead).
client_folder_safe() {
  local dir=$1 here there
  parents_root_only "$dir" || return 1
  mkdir -p "$dir"
  here=$(mount_point "$stage") && there=$(mount_point "$dir") || return 1
  [ -n "$here" ] && [ "$here" = "$there" ]
}

[ -f "$resources/tindrell-daemon" ] || { echo "tindrell-daemon is missing from the bundle" >&2; exit 1; }

mkdir -p "$helper_dir"
stage=$(mktemp -d "$helper_dir/.install.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# An older service stops first; its shutdown keeps the kill switch in place.
launchctl bootout "system/$label" 2>/dev/null || true

install_program "$resources/tindrell-daemon" "$daemon"
# The service does not need the command-line client: a client that cannot be
# put in place safely is left out, and the service is installed all the same.
if [ -f "$resources/tindrell" ]; then
  if ! client_folder_safe "$(dirname "$cli")"; then
    echo "$(dirname "$cli") cannot be written safely (a folder above it belongs to another user, or it lies on another file system); the command-line client was not installed" >&2
  elif ! install_program "$resources/tindrell" "$cli"; then
    echo "the command-line client could not be put in $(dirname "$cli")" >&2
  fi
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
