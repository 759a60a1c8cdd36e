#!/bin/bash
# The virtual display of the desktop tests: the probe's checks pass on it, and
# its server is gone by the time desktop_run.sh returns, so the next desktop
# test never starts beside a server still going away.
# Usage: desktop_run_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT

status=0
"$here/desktop_run.sh" python3 "$here/display_probe.py" >"$out" || status=$?
cat "$out"
[ "$status" -eq 0 ] || { echo "desktop_run_test: the probe failed ($status)"; exit 1; }
number=$(head -1 "$out")
[[ "$number" =~ ^[0-9]+$ ]] || { echo "desktop_run_test: no display number"; exit 1; }
if [ -e "/tmp/.X11-unix/X$number" ]; then
  echo "desktop_run_test: the server of display :$number outlived desktop_run.sh"
  exit 1
fi
echo "desktop_run_test: display :$number passed and is gone"
