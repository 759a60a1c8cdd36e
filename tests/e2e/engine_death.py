#!/usr/bin/env python3
"""Kills the service's engine and watches what the service says about it.

  engine_death.py SOCKET ENGINE_PID ALLOWED_MS [WATCH_S]

Sends SIGKILL to ENGINE_PID and asks the status on the control socket
SOCKET back to back until WATCH_S seconds (3 unless given) after the engine
has exited. The engine has exited once all its threads have ended: only then
has the kernel closed its descriptors, and only then can the service learn
of it. Prints one line of figures:

  kill-to-exit=MS exit-to-notice=MS kill-to-notice=MS

where the notice is the answer of the first status that no longer says
Connected (it may come before the exit is seen: then exit-to-notice is
below 0). Exit status 1, with a line that says why, when a status asked
more than ALLOWED_MS after the exit says Connected while no new engine runs,
when one says Connected again after the service had noticed, or when the
engine does not exit or the service never notices.
"""

import json
import os
import signal
import socket
import sys
import time

EXIT_LIMIT_S = 10


def ms(seconds):
    return str(round(seconds * 1000))


def exited(pid):
    """Gone, or a zombie whose every thread has ended. A killed program's
    first thread turns zombie at once while the others still close its
    descriptors; the parent may reap it only once they are done."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The state follows the name, which is in parentheses.
            if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                return False
        return os.listdir(f"/proc/{pid}/task") == [str(pid)]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


def net_namespace(pid):
    return os.stat(f"/proc/{pid}/ns/net").st_ino


def other_engine_runs(old, namespace):
    """A wireguard-go other than the old one runs in the old one's namespace."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == old:
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() != "wireguard-go":
                    continue
            if net_namespace(entry) == namespace and not exited(entry):
                return True
        except OSError:
            continue
    return False


def tunnel_state(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    try:
        s.connect(path)
        s.sendall(b'{"cmd":"status"}\n')
        with s.makefile("rb") as answers:
            answer = answers.readline()
    finally:
        s.close()
    record = json.loads(answer)
    if record.get("result") != "status":
        raise RuntimeError(f"the service answered a status request with {answer!r}")
    return record["tunnel"]["state"]


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    path, pid, allowed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) / 1000
    watch = float(sys.argv[4]) if len(sys.argv) == 5 else 3.0
    namespace = net_namespace(pid)

    killed = time.monotonic()
    os.kill(pid, signal.SIGKILL)
    exited_at = noticed_at = None
    while True:
        if exited_at is None and exited(pid):
            exited_at = time.monotonic()
        if exited_at is None and time.monotonic() > killed + EXIT_LIMIT_S:
            print(f"the engine did not exit within {EXIT_LIMIT_S} s of SIGKILL")
            return 1
        if exited_at is not None and time.monotonic() > exited_at + watch:
            break
        asked = time.monotonic()
        state = tunnel_state(path)
        answered = time.monotonic()
        if state != "connected":
            if noticed_at is None:
                noticed_at = answered
            continue
        late = exited_at is not None and asked > exited_at + allowed
        if (late or noticed_at is not None) and not other_engine_runs(pid, namespace):
            why = "after one had said otherwise" if noticed_at is not None else f"over {ms(allowed)} ms after the exit"
            print(f"a status asked {ms(asked - killed)} ms after SIGKILL ({why}) says Connected "
                  "and no new engine runs")
            return 1
    if noticed_at is None:
        print(f"every status in the {watch:.0f} s after the engine exited says Connected")
        return 1
    print(f"kill-to-exit={ms(exited_at - killed)} exit-to-notice={ms(noticed_at - exited_at)} "
          f"kill-to-notice={ms(noticed_at - killed)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
