#!/usr/bin/env bash
# The platform check against small planted trees: what it must catch, and
# what it must leave alone (platform files, comments, tests, plain words).
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# expected|file|line of source
cases=(
  'caught|common/src/a.cpp|int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);'
  'caught|daemon/src/main/b.cpp|n = ::send(fd, p, size, MSG_NOSIGNAL);'
  'caught|cli/src/c.cpp|int r = ::fcntl(fd, F_FULLFSYNC);'
  'caught|app/src/core/d.hpp|#ifdef __APPLE__'
  'caught|daemon/src/platform/e.cpp|if (::mount(nullptr, "/", nullptr, MS_REC, nullptr) != 0) return;'
  'caught|control_protocol/src/f.cpp|int fd = accept4(l, nullptr, nullptr, 0);'
  'caught|app/src/core/l.cpp|if (!::realpath("/proc/self/exe", resolved)) return std::nullopt;'
  'caught|daemon/src/platform/m.cpp|std::ifstream in("/proc/" + std::to_string(pid) + "/mountinfo");'
  'left|common/src/n_linux.cpp|if (!::realpath("/proc/self/exe", resolved)) return std::nullopt;'
  'left|daemon/src/platform/o.cpp|// below /proc/PID/root the kernel resolves links for another root'
  'left|common/src/a_linux.cpp|int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);'
  'left|daemon/src/platform/g_darwin.cpp|::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);'
  'left|common/src/h.cpp|// Linux has pipe2 and SOCK_CLOEXEC; see os_descriptors.'
  'left|daemon/src/platform/i.cpp|std::string mount_point = spec.mount;  // the mount point'
  'left|daemon/tests/main/j_test.cpp|int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);'
  'left|tests/e2e/k.cpp|(void)::send(fd, p, n, MSG_NOSIGNAL);'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r expected file line <<<"$entry"
  rm -rf "$work/tree"
  mkdir -p "$work/tree/$(dirname "$file")"
  printf '%s\n' "$line" >"$work/tree/$file"
  if (cd "$work/tree" && bash "$check" "$work/tree") >"$work/out" 2>&1; then got=left; else got=caught; fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $file: expected $expected, got $got: $line"
    cat "$work/out"
    failures=$((failures + 1))
  elif [ "$got" = caught ] && ! grep -q "^$file:1:" "$work/out"; then
    echo "FAIL: $file: caught without naming the file and line"
    cat "$work/out"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "all ${#cases[@]} cases as expected"
exit $((failures > 0))
