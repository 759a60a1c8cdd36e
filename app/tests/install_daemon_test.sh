#!/bin/bash
# Runs the bundle's install script as root on a stand-in for a Mac's data
# volume, in a private mount namespace and a chroot of its own, with fake
# macOS programs first on PATH. On many Macs /usr/local/bin belongs to an
# ordinary user; here it belongs to uid 65534, who swaps every file in it for
# a symbolic link to a private root-owned file as fast as it can while the
# script installs again and again. No file outside the targets may change.
#
# Usage: install_daemon_test.sh INSTALL_SCRIPT
# Exit status 0: passed; 77: skipped (not root); anything else: failed.
set -euo pipefail

if [ -z "${INSTALL_TEST_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for mount namespaces and chown"; exit 77; }
  script=$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")
  exec unshare --mount env INSTALL_TEST_IN_NAMESPACE=1 bash "${BASH_SOURCE[0]}" "$script"
fi

script=$1
rounds=20
nobody=65534
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

mount --make-rprivate /
top=$(mktemp -d)
mount -t tmpfs -o mode=0700 tmpfs "$top"
trap 'umount -R "$top" 2>/dev/null || true; rmdir "$top" 2>/dev/null || true' EXIT

# One tmpfs is the whole volume, so that renames between its folders work as
# they do between /Library and /usr/local on a Mac. The host's programs and
# libraries are lent read-only.
new_root() {
  local root=$1 d
  mkdir -p "$root"
  mount -t tmpfs -o mode=0755 tmpfs "$root"
  for d in usr/bin usr/sbin usr/lib usr/lib64; do
    [ -d "/$d" ] || continue
    mkdir -p "$root/$d"
    mount --bind "/$d" "$root/$d"
    mount -o remount,bind,ro "$root/$d"
  done
  ln -s usr/bin "$root/bin"
  ln -s usr/sbin "$root/sbin"
  ln -s usr/lib "$root/lib"
  [ -d /usr/lib64 ] && ln -s usr/lib64 "$root/lib64"
  mkdir -p "$root/etc" "$root/dev" "$root/proc" "$root/tmp" "$root/var/run" "$root/var/log" \
    "$root/Library/LaunchDaemons" "$root/usr/local/bin" "$root/fakebin" "$root/secret" \
    "$root/Applications/tindrell.app/Contents/Resources"
  chmod 1777 "$root/tmp"
  touch "$root/dev/null"
  mount --bind /dev/null "$root/dev/null"
  mount -t proc proc "$root/proc"
  cp /etc/ld.so.cache "$root/etc/"
  printf 'root:x:0:0:root:/:/bin/bash\nnobody:x:%s:%s:nobody:/:/bin/false\n' $nobody $nobody >"$root/etc/passwd"
  printf 'wheel:x:0:\nnogroup:x:%s:\n' $nobody >"$root/etc/group"

  local res=$root/Applications/tindrell.app/Contents/Resources
  cp "$script" "$res/install-daemon.sh"
  printf 'the service program\n' >"$res/tindrell-daemon"
  printf 'the command-line client\n' >"$res/tindrell"

  # launchctl records its arguments; kickstart serves the control socket.
  cat >"$root/fakebin/launchctl" <<'FAKE'
#!/bin/bash
echo "launchctl $*" >>/tmp/launchctl.log
if [ "${1:-}" = kickstart ] && [ ! -S /var/run/tindrell.sock ]; then
  python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("/var/run/tindrell.sock")'
fi
FAKE
  chmod 0755 "$root/fakebin/launchctl"

  # The private file a swapped link points at: only root may read it.
  chmod 0700 "$root/secret"
  printf 'private\n' >"$root/secret/victim"
  chmod 0600 "$root/secret/victim"

  chown $nobody:$nobody "$root/usr/local/bin"
}

in_root() {
  local root=$1
  shift
  chroot "$root" env -i PATH=/fakebin:/usr/bin:/usr/sbin:/bin:/sbin HOME=/ "$@"
}

run_install() {
  in_root "$1" /bin/bash /Applications/tindrell.app/Contents/Resources/install-daemon.sh
}

# owner, group and mode of a path, without following a link
describe() { stat -c '%u:%g %a %F' "$1"; }

check_victim() {
  local root=$1 seen
  seen="$(describe "$root/secret/victim") $(cat "$root/secret/victim")"
  [ "$seen" = "0:0 600 regular file private" ] || fail "$2: the private file changed: $seen"
  seen="$(describe "$root/secret") $(ls -A "$root/secret")"
  [ "$seen" = "0:0 700 directory victim" ] || fail "$2: the private folder changed: $seen"
}

# The target and nothing else, root-owned, in each folder the script writes.
check_installed() {
  local root=$1 what=$2
  [ "$(describe "$root/Library/PrivilegedHelperTools/net.tindrell.daemon")" = "0:0 755 regular file" ] ||
    fail "$what: the service program is not root-owned 0755"
  [ "$(describe "$root/Library/LaunchDaemons/net.tindrell.daemon.plist")" = "0:0 644 regular file" ] ||
    fail "$what: the property list is not root-owned 0644"
  [ "$(describe "$root/Library/PrivilegedHelperTools/net.tindrell.client")" = "0:0 755 regular file" ] ||
    fail "$what: root's copy of the client is not root-owned 0755"
  cmp -s "$root/Library/PrivilegedHelperTools/net.tindrell.client" "$root/Applications/tindrell.app/Contents/Resources/tindrell" ||
    fail "$what: root's copy of the client differs from the bundle's"
  [ "$(find "$root/Library/PrivilegedHelperTools" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')" = "net.tindrell.client net.tindrell.daemon " ] ||
    fail "$what: left behind in PrivilegedHelperTools: $(ls -A "$root/Library/PrivilegedHelperTools")"
  [ "$(ls -A "$root/Library/LaunchDaemons")" = net.tindrell.daemon.plist ] ||
    fail "$what: left behind in LaunchDaemons: $(ls -A "$root/Library/LaunchDaemons")"
  grep -q '^launchctl bootstrap system /Library/LaunchDaemons/net.tindrell.daemon.plist$' "$root/tmp/launchctl.log" ||
    fail "$what: the service was not bootstrapped"
}

# The user's copy of the client, in /usr/local/bin or the folder given.
check_client() {
  local root=$1 what=$2 folder=$1${3:-/usr/local/bin}
  [ "$(describe "$folder/tindrell")" = "0:0 755 regular file" ] ||
    fail "$what: the client is not a root-owned 0755 file: $(describe "$folder/tindrell")"
  cmp -s "$folder/tindrell" "$root/Applications/tindrell.app/Contents/Resources/tindrell" ||
    fail "$what: the client's content differs from the bundle's"
  [ "$(ls -A "$folder")" = tindrell ] ||
    fail "$what: left behind in ${folder#"$root"}: $(ls -A "$folder")"
}

# --- The owner of /usr/local/bin swaps links in while the script installs.
racer_case() {
  local root=$top/race status i racer
  new_root "$root"
  cat >"$root/tmp/racer.py" <<'RACER'
import os, sys
folder, stop = "/usr/local/bin", "/tmp/stop-racer"
victims = ["/secret/victim", "/secret"]
swapped = 0
while not os.path.exists(stop):
    try:
        names = os.listdir(folder)
    except OSError:
        continue
    for name in names:
        path = os.path.join(folder, name)
        try:
            if os.path.islink(path):
                continue
            link = os.path.join(folder, ".link-%d" % os.getpid())
            os.symlink(victims[swapped % 2], link)
            os.rename(link, path)
            swapped += 1
        except OSError:
            pass
print(swapped)
RACER
  in_root "$root" setpriv --reuid $nobody --regid $nobody --clear-groups python3 /tmp/racer.py \
    >"$root/tmp/racer.out" &
  racer=$!
  for i in $(seq 1 $rounds); do
    status=0
    run_install "$root" >/dev/null 2>"$root/tmp/install.err" || status=$?
    [ $status -eq 0 ] || fail "race round $i: the script ended with $status: $(cat "$root/tmp/install.err")"
    check_victim "$root" "race round $i"
    [ $failures -eq 0 ] || break
  done
  touch "$root/tmp/stop-racer"
  wait $racer
  echo "racer swapped $(cat "$root/tmp/racer.out") files in $i rounds"
  # A racer that never swapped anything has shown nothing.
  [ "$(cat "$root/tmp/racer.out")" -gt 0 ] || fail "the racer swapped no file"
  find "$root/usr/local/bin" -mindepth 1 -type l -delete

  run_install "$root" >/dev/null || fail "after the race: the script failed"
  check_victim "$root" "after the race"
  check_installed "$root" "after the race"
  check_client "$root" "after the race"
}

# --- Folders where a root rename is not safe, not a rename at all, or
# impossible: the client is left out with a message, nothing in its folder
# changes, and the service is installed all the same.
refusal_case() {
  local name=$1 root=$top/$1 before status=0
  new_root "$root"
  case $name in
    user-owned-parent) chown $nobody:$nobody "$root/usr/local" ;;
    other-file-system)
      mount -t tmpfs -o mode=0755 tmpfs "$root/usr/local/bin"
      chown $nobody:$nobody "$root/usr/local/bin"
      ;;
    folder-at-target) in_root "$root" setpriv --reuid $nobody --regid $nobody --clear-groups mkdir /usr/local/bin/tindrell ;;
    link-to-user-folder)
      # A root-owned link into a user's folder: the user points it anywhere.
      rmdir "$root/usr/local/bin"
      mkdir -p "$root/Users/nobody"
      chown $nobody:$nobody "$root/Users/nobody"
      ln -s /Users/nobody/bin "$root/usr/local/bin"
      in_root "$root" setpriv --reuid $nobody --regid $nobody --clear-groups ln -s /secret /Users/nobody/bin
      ;;
    acl-on-parent)
      # An access list lets the user write /usr/local, whose mode bits let only
      # root and wheel: they point bin at a folder where root reads rules.
      mkdir -m 0755 "$root/etc/sudoers.d"
      python3 -c '
import os, struct, sys
none = 0xFFFFFFFF
entries = [(0x01, 7, none), (0x02, 7, int(sys.argv[2])), (0x04, 5, none), (0x10, 7, none), (0x20, 5, none)]
os.setxattr(sys.argv[1], "system.posix_acl_access",
            struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))
' "$root/usr/local" $nobody
      in_root "$root" setpriv --reuid $nobody --regid $nobody --clear-groups \
        sh -c 'rmdir /usr/local/bin && ln -s /etc/sudoers.d /usr/local/bin'
      ;;
  esac
  before=$(ls -lAR "$root/usr/local")
  run_install "$root" >/dev/null 2>"$root/tmp/install.err" || status=$?
  [ $status -eq 0 ] || fail "$name: the script ended with $status: $(cat "$root/tmp/install.err")"
  check_installed "$root" "$name"
  [ "$(ls -lAR "$root/usr/local")" = "$before" ] || fail "$name: /usr/local changed: $(ls -lAR "$root/usr/local")"
  check_victim "$root" "$name"
  [ ! -d "$root/etc/sudoers.d" ] || [ -z "$(ls -A "$root/etc/sudoers.d")" ] ||
    fail "$name: the client landed in /etc/sudoers.d: $(ls -A "$root/etc/sudoers.d")"
  grep -q "the command-line client" "$root/tmp/install.err" ||
    fail "$name: no message about the client: $(cat "$root/tmp/install.err")"
}

racer_case
refusal_case user-owned-parent
refusal_case other-file-system
refusal_case folder-at-target
refusal_case link-to-user-folder
refusal_case acl-on-parent

# --- A root-owned /usr/local/bin, or none yet: the client is put there.
plain_case() {
  local name=$1 root=$top/$1
  new_root "$root"
  case $name in
    root-owned-folder) chown 0:0 "$root/usr/local/bin" ;;
    no-folder-yet) rm -r "${root:?}/usr/local" ;;
    link-to-root-folder)
      rmdir "$root/usr/local/bin"
      mkdir -p "$root/opt/local/bin"
      ln -s ../../opt/local/bin "$root/usr/local/bin"
      ;;
  esac
  run_install "$root" >/dev/null || fail "$name: the script failed"
  check_installed "$root" "$name"
  if [ "$name" = link-to-root-folder ]; then
    check_client "$root" "$name" /opt/local/bin
  else
    check_client "$root" "$name"
    [ "$(describe "$root/usr/local/bin")" = "0:0 755 directory" ] || fail "$name: /usr/local/bin is $(describe "$root/usr/local/bin")"
  fi
}
plain_case root-owned-folder
plain_case no-folder-yet
plain_case link-to-root-folder

# --- Failures: the script ends with an error, and the Mac keeps a service.
failure_case() {
  local name=$1 root=$top/$1 status=0 res
  new_root "$root"
  res=$root/Applications/tindrell.app/Contents/Resources
  run_install "$root" >/dev/null || fail "$name: the first install failed"
  case $name in
    no-bundled-client) rm "$res/tindrell" ;;
    step-fails-after-bootout) printf '#!/bin/bash\nexit 1\n' >"$root/fakebin/chown" && chmod 0755 "$root/fakebin/chown" ;;
  esac
  : >"$root/tmp/launchctl.log"
  run_install "$root" >/dev/null 2>"$root/tmp/install.err" || status=$?
  [ $status -ne 0 ] || fail "$name: the script reported success"
  case $name in
    no-bundled-client)
      grep -q "^tindrell is missing from the bundle$" "$root/tmp/install.err" ||
        fail "$name: no message about the client: $(cat "$root/tmp/install.err")"
      [ ! -s "$root/tmp/launchctl.log" ] || fail "$name: launchctl ran: $(cat "$root/tmp/launchctl.log")"
      ;;
    step-fails-after-bootout)
      [ "$(tail -n 1 "$root/tmp/launchctl.log")" = "launchctl bootstrap system /Library/LaunchDaemons/net.tindrell.daemon.plist" ] ||
        fail "$name: the service was not started again: $(cat "$root/tmp/launchctl.log")"
      ;;
  esac
}
failure_case no-bundled-client
failure_case step-fails-after-bootout

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all install checks passed"
