#!/usr/bin/env bash
# The service stops (SIGTERM) while its engine is stopped (SIGSTOP): the
# engine, which holds the SIGTERM of its drop for as long as it stays
# stopped, must not outlive the service with its interface. Nothing of the
# tunnel is left once the service has ended.
set -euo pipefail
# shellcheck source=tests/e2e/scenario.sh
. "$(dirname "$0")/../scenario.sh"
need_programs
scenario_begin

engines_left() { client_pids wireguard-go; }
no_engine_left() { [ -z "$(engines_left)" ] || { echo "engines left: $(engines_left)"; return 1; }; }
no_tunnel_if() { [ -z "$(client_tunnel_if)" ] || { echo "interface left: $(client_tunnel_if)"; return 1; }; }

connected_with_kill_switch off
engine=$(live_engines)
check "an engine runs" test -n "$engine"
require_ok
kill -STOP "$engine"
stop_started=$SECONDS
daemon_stop_cleanly
say "the service ended $((SECONDS - stop_started)) s after SIGTERM"
check "no engine is left once the service has ended" no_engine_left
check "nor its interface" rig_wait_for 5 no_tunnel_if
