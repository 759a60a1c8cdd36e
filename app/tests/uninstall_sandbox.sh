#!/bin/bash
# The bundle's uninstall script, run for real as root inside a sandbox: a
# private mount namespace whose root is an empty tmpfs with the system's
# programs and libraries bound in read-only, so that /Library, /usr/local/bin
# and /var are empty folders of the sandbox, filled here with a stand-in
# installation. Fake launchctl and pfctl come first on PATH and record their
# calls with the time; like launchd's, the fake bootout stops the service and
# its socket goes with it. A fake service on the control socket records each
# request with the time it arrived. The service must be logged out before the
# bootout, and the installation must be gone afterwards.
# Usage: uninstall_sandbox.sh <uninstall.sh> <tindrell client> <fake_service_tool>
# Ends with 77 (skipped) where no mount namespace can be made.
set -euo pipefail

if [ -z "${TINDRELL_SANDBOX_INNER:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "uninstall_sandbox: needs root for a mount namespace"; exit 77; }
  unshare --mount true 2>/dev/null || { echo "uninstall_sandbox: no mount namespace here"; exit 77; }
  export TINDRELL_SANDBOX_INNER=1
  exec timeout 60 unshare --mount --propagation private "$0" "$@"
fi

script=$1
client=$2
service_tool=$3
chroot_tool=$(command -v chroot)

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

# The installation the script is to remove.
resources=$root/Applications/tindrell.app/Contents/Resources
state_dir="$root/Library/Application Support/tindrell"
mkdir -p "$resources" "$root/Library/LaunchDaemons" "$root/Library/PrivilegedHelperTools" "$state_dir" \
  "$root/var/log" "$root/var/run" "$root/sandbox/bin"
cp "$script" "$resources/uninstall.sh"
cp "$client" "$resources/tindrell"
installed=(/Library/LaunchDaemons/net.tindrell.daemon.plist /Library/PrivilegedHelperTools/net.tindrell.daemon
  /usr/local/bin/tindrell /var/log/tindrell-daemon.log "/Library/Application Support/tindrell/state.json")
for file in "${installed[@]}"; do echo stand-in >"$root$file"; done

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
touch "$root/sandbox/launchctl.log" "$root/sandbox/pfctl.log" "$root/sandbox/service.log"

"$service_tool" "$root/var/run/tindrell.sock" --record "$root/sandbox/service.log" &
service=$!
echo "$service" >"$root/sandbox/service.pid"
for _ in $(seq 1 200); do [ -S "$root/var/run/tindrell.sock" ] && break; sleep 0.05; done
[ -S "$root/var/run/tindrell.sock" ] || { echo "uninstall_sandbox: the fake service never listened"; exit 1; }

status=0
env -u TINDRELL_SOCKET PATH=/sandbox/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  "$chroot_tool" "$root" /bin/bash /Applications/tindrell.app/Contents/Resources/uninstall.sh || status=$?

failed=0
fail() { echo "uninstall_sandbox: $*"; failed=1; }
[ "$status" = 0 ] || fail "the script ended with status $status"
logout_at=$(awk '/"cmd":"logout"/ { print $1; exit }' "$root/sandbox/service.log")
bootout_at=$(awk '$2 == "bootout" && $3 == "system/net.tindrell.daemon" { print $1; exit }' "$root/sandbox/launchctl.log")
if [ -z "$logout_at" ]; then
  fail "the service never received a logout"
elif [ -z "$bootout_at" ]; then
  fail "launchctl bootout never ran"
elif [ "$logout_at" -ge "$bootout_at" ]; then
  fail "the logout reached the service only after launchctl bootout"
fi
grep -q ' -a com.apple/tindrell -F all$' "$root/sandbox/pfctl.log" || fail "the kill-switch anchor was not flushed"
for file in "${installed[@]}" /var/run/tindrell.sock; do
  [ ! -e "$root$file" ] || fail "$file is still there"
done
[ ! -e "$state_dir" ] || fail "the state folder is still there"
if [ "$failed" != 0 ]; then
  for log in service launchctl pfctl; do
    echo "--- $log"
    cat "$root/sandbox/$log.log"
  done
  exit 1
fi
echo "uninstall_sandbox: logged out at $logout_at, bootout at $bootout_at"
