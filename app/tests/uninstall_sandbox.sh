#!/bin/bash
# The bundle's uninstall script, run for real as root inside a sandbox: a
# private mount namespace whose root is an empty tmpfs with the system's
# programs and libraries bound in read-only, so that /Library, /usr/local/bin
# and /var are empty folders of the sandbox, filled here with a stand-in
# installation for each case. Fake launchctl and pfctl come first on PATH and
# record their calls with the time; like launchd's, the fake bootout stops the
# service and its socket goes with it. A fake service on the control socket
# records each request with the time it arrived. The service must be logged
# out, with root's own copy of the client where there is one, before the
# bootout, and the installation must be gone afterwards.
# Usage: uninstall_sandbox.sh <uninstall.sh> <tindrell client> <fake_service_tool>
# Ends with 77 (skipped) where no mount namespace can be made.
set -euo pipefail

if [ -z "${TINDRELL_SANDBOX_INNER:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "uninstall_sandbox: needs root for a mount namespace"; exit 77; }
  unshare --mount true 2>/dev/null || { echo "uninstall_sandbox: no mount namespace here"; exit 77; }
  export TINDRELL_SANDBOX_INNER=1
  exec timeout 240 unshare --mount --propagation private "$0" "$@"
fi

script=$1
client=$2
service_tool=$3
chroot_tool=$(command -v chroot)
# One run of the script may take this long; the client alone waits 90 s for
# an answer that never comes.
run_limit=60

root=$(mktemp -d)
# Never a recursive removal: the system's folders are bound in underneath.
trap 'kill "${service:-}" 2>/dev/null || true; umount -R "$root" 2>/dev/null || true; rmdir "$root"' EXIT
mount -t tmpfs -o mode=0755 sandbox "$root"

for entry in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$entry" ]; then
    ln -s "$(readlink "/$entry")" "$root/$entry"
  elif [ -d "/$entry" ]; then
    mkdir "$root/$entry"
    mount --rbind "/$entry" "$root/$entry"
    mount -o remount,bind,ro "$root/$entry"
  fi
done
for entry in usr etc dev proc; do
  mkdir "$root/$entry"
  mount --rbind "/$entry" "$root/$entry"
done
mount -o remount,bind,ro "$root/usr"
mount -o remount,bind,ro "$root/etc"
mount -t tmpfs -o mode=0755 sandbox "$root/usr/local/bin"
mkdir -m 1777 "$root/tmp"

resources=$root/Applications/tindrell.app/Contents/Resources
state_dir="$root/Library/Application Support/tindrell"
root_client=/Library/PrivilegedHelperTools/net.tindrell.client
installed=(/Library/LaunchDaemons/net.tindrell.daemon.plist /Library/PrivilegedHelperTools/net.tindrell.daemon
  "$root_client" /usr/local/bin/tindrell /var/log/tindrell-daemon.log
  "/Library/Application Support/tindrell/state.json")

# A service that takes requests and never answers them, and goes with its
# socket when stopped.
silent_service() {
  exec python3 -c '
import os, signal, socket, sys, time
path = sys.argv[1]
signal.signal(signal.SIGTERM, lambda *_: (os.unlink(path), sys.exit(0)))
listener = socket.socket(socket.AF_UNIX)
listener.bind(path)
listener.listen(16)
peers = []
while True:
    peers.append(listener.accept()[0])
' "$1"
}

# The installation the script is to remove, as the installer leaves it; the
# case changes it.
stand_in() {
  local case=$1 file
  rm -rf "${root:?}/Applications" "${root:?}/Library" "${root:?}/var" "${root:?}/sandbox"
  find "$root/usr/local/bin" -mindepth 1 -delete
  mkdir -p "$resources" "$root/Library/LaunchDaemons" "$root/Library/PrivilegedHelperTools" "$state_dir" \
    "$root/var/log" "$root/var/run" "$root/sandbox/bin"
  cp "$script" "$resources/uninstall.sh"
  for file in "${installed[@]}"; do echo stand-in >"$root$file"; done
  cp "$client" "$root$root_client"
  chmod 0755 "$root$root_client"
  # The bundle's client is for the user; the uninstaller uses root's copy.
  printf '#!/bin/bash\necho "$*" >>/sandbox/bundle-client.log\nexit 1\n' >"$resources/tindrell"
  chmod 0755 "$resources/tindrell"
  case $case in
    no-root-copy)
      rm "$root$root_client"
      cp "$client" "$resources/tindrell"
      ;;
    silent-service) cp "$client" "$resources/tindrell" ;;
    folder-at-client-path)
      rm "$root/usr/local/bin/tindrell"
      mkdir "$root/usr/local/bin/tindrell"
      echo theirs >"$root/usr/local/bin/tindrell/file"
      ;;
  esac

  cat >"$root/sandbox/bin/launchctl" <<'EOF'
#!/bin/bash
echo "$(date +%s%N) $*" >>/sandbox/launchctl.log
if [ "$1" = bootout ]; then
  kill "$(cat /sandbox/service.pid)" 2>/dev/null || true
  for _ in $(seq 1 200); do [ -e /var/run/tindrell.sock ] || exit 0; sleep 0.05; done
  exit 1
fi
EOF
  cat >"$root/sandbox/bin/pfctl" <<'EOF'
#!/bin/bash
echo "$(date +%s%N) $*" >>/sandbox/pfctl.log
EOF
  chmod 0755 "$root/sandbox/bin/launchctl" "$root/sandbox/bin/pfctl"
  touch "$root/sandbox/launchctl.log" "$root/sandbox/pfctl.log" "$root/sandbox/service.log" \
    "$root/sandbox/bundle-client.log"

  if [ "$case" = silent-service ]; then
    silent_service "$root/var/run/tindrell.sock" &
  else
    "$service_tool" "$root/var/run/tindrell.sock" --record "$root/sandbox/service.log" &
  fi
  service=$!
  echo "$service" >"$root/sandbox/service.pid"
  for _ in $(seq 1 200); do [ -S "$root/var/run/tindrell.sock" ] && break; sleep 0.05; done
  [ -S "$root/var/run/tindrell.sock" ] || { echo "uninstall_sandbox: $case: the fake service never listened"; exit 1; }
}

failures=0
fail() {
  echo "uninstall_sandbox: $*"
  failures=$((failures + 1))
}

run_case() {
  local case=$1 status=0 logout_at bootout_at file log before=$failures
  stand_in "$case"
  env -u TINDRELL_SOCKET PATH=/sandbox/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    timeout $run_limit "$chroot_tool" "$root" /bin/bash /Applications/tindrell.app/Contents/Resources/uninstall.sh ||
    status=$?
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true

  [ "$status" = 0 ] || fail "$case: the script ended with status $status (124: still running after $run_limit s)"
  logout_at=$(awk '/"cmd":"logout"/ { print $1; exit }' "$root/sandbox/service.log")
  bootout_at=$(awk '$2 == "bootout" && $3 == "system/net.tindrell.daemon" { print $1; exit }' "$root/sandbox/launchctl.log")
  if [ -z "$bootout_at" ]; then
    fail "$case: launchctl bootout never ran"
  elif [ "$case" != silent-service ]; then
    if [ -z "$logout_at" ]; then
      fail "$case: the service never received a logout"
    elif [ "$logout_at" -ge "$bootout_at" ]; then
      fail "$case: the logout reached the service only after launchctl bootout"
    fi
  fi
  [ ! -s "$root/sandbox/bundle-client.log" ] || fail "$case: the bundle's client ran though root has its own copy"
  grep -q ' -a com.apple/tindrell -F all$' "$root/sandbox/pfctl.log" || fail "$case: the kill-switch anchor was not flushed"
  for file in "${installed[@]}" /var/run/tindrell.sock; do
    [ "$case:$file" = folder-at-client-path:/usr/local/bin/tindrell ] && continue
    [ ! -e "$root$file" ] || fail "$case: $file is still there"
  done
  [ ! -e "$state_dir" ] || fail "$case: the state folder is still there"
  if [ "$failures" != "$before" ]; then
    for log in service launchctl pfctl bundle-client; do
      echo "--- $log"
      cat "$root/sandbox/$log.log"
    done
  else
    echo "uninstall_sandbox: $case: logged out at ${logout_at:-never}, bootout at $bootout_at"
  fi
}

for case in installed no-root-copy folder-at-client-path silent-service; do
  run_case "$case"
done
[ "$failures" = 0 ]
