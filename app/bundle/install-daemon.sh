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
# Root's own copy of the command-line client, for what runs as root (the
# release of the kill switch, the uninstaller's logout): a folder only root
# can write, where no one can swap the program between a check and its run.
root_client=$helper_dir/net.tindrell.client
# The user's copy, for the user: this folder often belongs to them.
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

# True when the folder carries an access list, which may let a user write it
# whatever its mode bits say. macOS's ls lists the entries under the folder's
# line with -e (and marks the mode "@", not "+", when there are extended
# attributes as well); an ls without -e marks the mode with "+".
carries_acl() {
  local listing
  listing=$(ls -lde "$1" 2>/dev/null || ls -ld "$1") || return 0
  [ "$(printf '%s\n' "$listing" | wc -l)" -gt 1 ] || [ "${listing:10:1}" = + ]
}

# True when no one but root may write the folder: root owns it, only the
# group wheel, if any group, may write it, and no access list says otherwise.
root_only() {
  [ -n "$(find "$1" -prune -type d -user 0 \( -group 0 -o ! -perm -0020 \) ! -perm -0002)" ] && ! carries_acl "$1"
}

# Prints the folder a path leads to, every symbolic link followed, when no one
# but root could change where it leads: every folder looked in on the way, the
# folders of links and of their targets included, is root's alone. The folder
# reached may belong to anyone. A missing folder is made by root later, and
# only the owner of the one above could make it first.
resolve_root_only() {
  local rest=${1#/} dir=/ name target links=0
  while [ -n "$rest" ]; do
    name=${rest%%/*}
    if [ "$name" = "$rest" ]; then rest=; else rest=${rest#*/}; fi
    case $name in
      '' | .) continue ;;
      ..)
        dir=$(dirname "$dir")
        continue
        ;;
    esac
    root_only "$dir" || return 1
    if [ -L "$dir/$name" ]; then
      links=$((links + 1))
      [ $links -le 32 ] || return 1
      target=$(readlink "$dir/$name") || return 1
      case $target in /*) dir=/ ;; esac
      rest=$target${rest:+/$rest}
    elif [ -e "$dir/$name" ]; then
      dir=${dir%/}/$name
    else
      dir=${dir%/}/$name${rest:+/$rest}
      break
    fi
  done
  printf '%s\n' "$dir"
}

# The mount point a path lies on: the last column of POSIX df output.
mount_point() {
  df -P "$1" | sed -n '2s/^.* [0-9][0-9]*% *//p'
}

# Prints the folder the command-line client is renamed into: the one the
# given path leads to, when only root can change where that is, and when it is
# on the staging folder's file system (across file systems mv copies into the
# folder instead).
client_folder() {
  local dir here there
  dir=$(resolve_root_only "$1") || return 1
  mkdir -p "$dir" || return 1
  here=$(mount_point "$stage") && there=$(mount_point "$dir") || return 1
  [ -n "$here" ] && [ "$here" = "$there" ] || return 1
  printf '%s\n' "$dir"
}

for program in tindrell-daemon tindrell; do
  [ -f "$resources/$program" ] || {
    echo "$program is missing from the bundle" >&2
    exit 1
  }
done

mkdir -p "$helper_dir"
stage=$(mktemp -d "$helper_dir/.install.XXXXXX")

# Once the older service is stopped, any failure starts it again: its kill
# switch stays in place without it, and nothing else could release it.
bootstrapped=false
# shellcheck disable=SC2317 # run by the trap
finish() {
  local status=$?
  rm -rf "$stage"
  if [ "$status" -ne 0 ] && ! $bootstrapped && [ -f "$plist" ]; then
    launchctl bootstrap system "$plist" 2>/dev/null || true
  fi
  exit "$status"
}
trap finish EXIT

# An older service stops first; its shutdown keeps the kill switch in place.
launchctl bootout "system/$label" 2>/dev/null || true

install_program "$resources/tindrell-daemon" "$daemon"
install_program "$resources/tindrell" "$root_client"
# The service does not need the user's copy of the client: one that cannot be
# put in place safely is left out, and the service is installed all the same.
if ! folder=$(client_folder "$(dirname "$cli")"); then
  echo "$(dirname "$cli") cannot be written safely (a folder on the way to it, or a link's, belongs to another user, or it lies on another file system); the command-line client was not installed" >&2
elif ! install_program "$resources/tindrell" "$folder/$(basename "$cli")"; then
  echo "the command-line client could not be put in $folder" >&2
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
bootstrapped=true
launchctl kickstart -k "system/$label"

# The app asks for a status right after this script; wait until it can answer.
for _ in $(seq 1 50); do
  [ -S "$socket" ] && exit 0
  sleep 0.2
done
echo "the network service did not start; see $log" >&2
exit 1
