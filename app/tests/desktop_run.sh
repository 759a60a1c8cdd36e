#!/bin/bash
# Runs a command on a virtual display with a session bus of its own, so that
# nothing depends on a bus being autolaunched (that needs a package the
# project does not install) and a copy of the app on a developer's desktop is
# never activated instead.
# Usage: desktop_run.sh <command> [args...]
set -euo pipefail
for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "desktop_run: $tool is missing"; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=app/tests/desktop_leaks.sh
. "$here/desktop_leaks.sh"
exec xvfb-run -a dbus-run-session -- "$@"
