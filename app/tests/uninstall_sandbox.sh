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
# bootout, and the installation must be gone afterwards. Whatever the service
# could not undo itself (a dead or silent one) is undone by the client as root
# after the bootout: the DNS servers on record are put back (a fake
# networksetup keeps each network service's servers in a file) and every
# recorded packet-filter reference is given back, before the state folder,
# which holds that record, goes; when that fails, the folder stays.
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
# What the Mac's network services used before the tunnel, as the service
# recorded it, and what the tunnel set.
own_dns="192.168.1.1 fd00::1"
tunnel_dns="10.64.0.1"
state_json='{"account_number": "1234123412341234", "dns_backup": [["Wi-Fi", ["192.168.1.1", "fd00::1"]], ["USB LAN", []]],
  "kill_switch": true, "pf_token": "4242", "pf_tokens": ["4242", "4343"], "protected": true, "should_connect": true}'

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
  printf '%s\n' "$state_json" >"$state_dir/state.json"
  chmod 0600 "$state_dir/state.json"
  mkdir "$root/sandbox/dns"
  echo "$tunnel_dns" >"$root/sandbox/dns/Wi-Fi"
  echo "$tunnel_dns" >"$root/sandbox/dns/USB LAN"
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
    silent-service | dns-stuck) cp "$client" "$resources/tindrell" ;;
    folder-at-client-path)
      rm "$root/usr/local/bin/tindrell"
      mkdir "$root/usr/local/bin/tindrell"
      echo theirs >"$root/usr/local/bin/tindrell/file"
      ;;
  esac

  cat >"$root/sandbox/bin/launchctl" <<'EOF'
#!/bin/bash
echo "$(date +%s%N) $*" >>/sandbox/launchctl.log
if [ "$1" = bootout ] && [ -s /sandbox/service.pid ]; then
  kill "$(cat /sandbox/service.pid)" 2>/dev/null || true
  for _ in $(seq 1 200); do [ -e /var/run/tindrell.sock ] || exit 0; sleep 0.05; done
  exit 1
fi
EOF
  cat >"$root/sandbox/bin/pfctl" <<'EOF'
#!/bin/bash
echo "$(date +%s%N) $*" >>/sandbox/pfctl.log
EOF
  # -setdnsservers SERVICE SERVER... or Empty; fails while dns-stuck is there.
  cat >"$root/sandbox/bin/networksetup" <<'FAKE'
#!/bin/bash
echo "$*" >>/sandbox/networksetup.log
[ ! -e /sandbox/dns-stuck ] || exit 1
[ "$1" = -setdnsservers ] || exit 1
service=$2
shift 2
[ "$*" = Empty ] && set --
echo "$*" >"/sandbox/dns/$service"
FAKE
  printf '#!/bin/bash\nexit 0\n' >"$root/sandbox/bin/dscacheutil"
  cp "$root/sandbox/bin/dscacheutil" "$root/sandbox/bin/killall"
  chmod 0755 "$root/sandbox/bin/"*
  touch "$root/sandbox/launchctl.log" "$root/sandbox/pfctl.log" "$root/sandbox/service.log" \
    "$root/sandbox/bundle-client.log" "$root/sandbox/networksetup.log" "$root/sandbox/service.pid"
  [ "$case" != dns-stuck ] || touch "$root/sandbox/dns-stuck"

  service=
  case $case in
    silent-service | dns-stuck) silent_service "$root/var/run/tindrell.sock" & ;;
    # A service that died: its socket file is left, and nobody accepts on it.
    refused)
      python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$root/var/run/tindrell.sock"
      return
      ;;
    # A service that died and took its socket with it.
    socket-gone) return ;;
    *) "$service_tool" "$root/var/run/tindrell.sock" --record "$root/sandbox/service.log" & ;;
  esac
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

# The DNS servers a network service of the stand-in Mac has now.
dns_of() { cat "$root/sandbox/dns/$1"; }

run_case() {
  local case=$1 status=0 logout_at bootout_at file log token before=$failures want_status=0 errors
  stand_in "$case"
  [ "$case" != dns-stuck ] || want_status=1
  env -u TINDRELL_SOCKET PATH=/sandbox/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    timeout $run_limit "$chroot_tool" "$root" /bin/bash /Applications/tindrell.app/Contents/Resources/uninstall.sh \
    2>"$root/sandbox/errors" || status=$?
  errors=$(cat "$root/sandbox/errors")
  if [ -n "$service" ]; then
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi

  [ "$status" = "$want_status" ] ||
    fail "$case: the script ended with status $status, not $want_status (124: still running after $run_limit s)"
  logout_at=$(awk '/"cmd":"logout"/ { print $1; exit }' "$root/sandbox/service.log")
  bootout_at=$(awk '$2 == "bootout" && $3 == "system/net.tindrell.daemon" { print $1; exit }' "$root/sandbox/launchctl.log")
  if [ -z "$bootout_at" ]; then
    fail "$case: launchctl bootout never ran"
  elif [ -n "$service" ] && [ "$case" != silent-service ] && [ "$case" != dns-stuck ]; then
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
    [ "$case:$file" = "dns-stuck:/Library/Application Support/tindrell/state.json" ] && continue
    [ ! -e "$root$file" ] || fail "$case: $file is still there"
  done
  for token in 4242 4343; do
    grep -q " -X $token\$" "$root/sandbox/pfctl.log" || fail "$case: the recorded pf reference $token was not given back"
  done
  if [ "$case" = dns-stuck ]; then
    # The record of the Mac's own servers is all that can still bring them back.
    grep -q '"192.168.1.1"' "$state_dir/state.json" 2>/dev/null ||
      fail "$case: the record of the Mac's own DNS servers went though they were not put back"
    grep -qF "${state_dir#"$root"}" <<<"$errors" || fail "$case: the script did not say that it left the state folder"
  else
    [ "$(dns_of Wi-Fi)" = "$own_dns" ] || fail "$case: Wi-Fi has the DNS servers '$(dns_of Wi-Fi)', not its own"
    [ "$(dns_of "USB LAN")" = "" ] || fail "$case: USB LAN has the DNS servers '$(dns_of "USB LAN")', not none"
    [ ! -e "$state_dir" ] || fail "$case: the state folder is still there"
  fi
  if [ "$failures" != "$before" ]; then
    for log in service launchctl pfctl bundle-client networksetup; do
      echo "--- $log"
      cat "$root/sandbox/$log.log"
    done
    echo "--- errors"
    echo "$errors"
  else
    echo "uninstall_sandbox: $case: logged out at ${logout_at:-never}, bootout at $bootout_at," \
      "Wi-Fi DNS afterwards: $(dns_of Wi-Fi)"
  fi
}

for case in installed no-root-copy folder-at-client-path silent-service refused socket-gone dns-stuck; do
  run_case "$case"
done
[ "$failures" = 0 ]
