#!/usr/bin/env bash
# Fails when a call or flag that exists on only one of our two platforms
# (Linux, where we build and test, and macOS, where the programs run) is used
# outside the files written for one platform. Those are named *_linux.* or
# *_darwin.* and the build picks one of each pair; everything else must
# compile on both, so it calls the small function that hides the difference.
#
# Looked at: the programs' own sources. Test kits, fuzz targets and the
# namespace rig are built and run on Linux only.
set -euo pipefail
root=${1:-$(dirname "$0")/../..}
cd "$root"

names='SOCK_CLOEXEC|SOCK_NONBLOCK|accept4|pipe2|dup3|MSG_NOSIGNAL|MSG_CMSG_CLOEXEC|SO_NOSIGPIPE|F_FULLFSYNC'
names+='|O_PATH|O_TMPFILE|close_range|memfd_create|unshare|CLONE_NEW[A-Z]+|setns|prctl|PR_SET_[A-Z]+'
names+='|SO_PEERCRED|LOCAL_PEERCRED|getpeereid|ucred|sigtimedwait'
names+='|posix_spawn_file_actions_addclosefrom_np|posix_spawn_file_actions_addinherit_np|POSIX_SPAWN_CLOEXEC_DEFAULT'
names+='|epoll_[a-z_]+|eventfd|signalfd|timerfd_[a-z_]+|inotify_[a-z_]+|kqueue|kevent'
names+='|__APPLE__|__linux__|__MACH__|TARGET_OS_[A-Z_]+'
# mount is also a plain word of comments and names; only the call and its
# header count.
# Linux's process folder has no macOS counterpart (the Mac asks the loader or
# the kernel by call), so a path into it is a platform difference too.
pattern="\\b($names)\\b|\\bu?mount2?[[:space:]]*\\(|sys/mount\\.h|/proc/"

list_sources() {
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
    git ls-files -- common control_protocol daemon/src cli/src app/src
  else
    find common control_protocol daemon/src cli/src app/src -type f | sort
  fi
}

found=0
while IFS= read -r file; do
  case "$file" in
  */tests/*) continue ;;
  *_linux.* | *_darwin.*) continue ;;
  *.c | *.cc | *.cpp | *.h | *.hpp | *.m | *.mm) ;;
  *) continue ;;
  esac
  [ -f "$file" ] || continue
  # Comments may explain a difference; only code may not contain one.
  hits=$(sed -e 's#//.*$##' "$file" | grep -nE "$pattern" || true)
  if [ -n "$hits" ]; then
    found=1
    while IFS= read -r hit; do
      printf '%s:%s\n' "$file" "$hit"
    done <<<"$hits"
  fi
done < <(list_sources)

if [ "$found" -ne 0 ]; then
  echo "platform-only calls outside a *_linux/*_darwin file (above): call the function that hides them" >&2
  exit 1
fi
echo "no platform-only call outside the platform files"
