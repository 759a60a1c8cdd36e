"""Checks the virtual display that desktop_run.sh gives the desktop tests.

Run under desktop_run.sh. Prints the display's number on the first line, then
one line per failed check; ends with status 1 when a check failed.

- A client still in its connection set-up when the last other client leaves
  gets in all the same. A server that resets then closes such connections:
  the app, slow under the sanitizers, could not open the display when an
  xdotool search came and went while it connected.
- A client without this run's cookie is refused.
"""

import os
import socket
import struct
import subprocess
import sys
import time

PROTOCOL = b"MIT-MAGIC-COOKIE-1"
SUCCESS, FAILED = 1, 0


def pad(data: bytes) -> bytes:
    return data + b"\0" * (-len(data) % 4)


def set_up(conn: socket.socket, name: bytes, data: bytes):
    """Sends a connection set-up; returns the answer's status byte, or None
    when the server closed the connection instead of answering."""
    request = struct.pack("<BxHHHHxx", ord("l"), 11, 0, len(name), len(data))
    conn.settimeout(10)
    try:
        conn.sendall(request + pad(name) + pad(data))
        answer = conn.recv(8)
    except (BrokenPipeError, ConnectionResetError):
        return None
    return answer[0] if answer else None


def connect(number: str) -> socket.socket:
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(f"/tmp/.X11-unix/X{number}")
    return conn


def cookie(display: str) -> bytes:
    listing = subprocess.run(["xauth", "list", display], check=True, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] == PROTOCOL.decode():
            return bytes.fromhex(fields[2])
    sys.exit(f"display_probe: no cookie for {display} in {os.environ.get('XAUTHORITY')}")


def main() -> int:
    display = os.environ["DISPLAY"]
    number = display.lstrip(":").split(".")[0]
    print(number, flush=True)
    key = cookie(display)
    failures = []

    waiting = connect(number)
    # Another client comes and goes while this one has not set up yet; give
    # a resetting server the time to act on it.
    subprocess.run(["xdotool", "getdisplaygeometry"], check=True, capture_output=True)
    time.sleep(1)
    status = set_up(waiting, PROTOCOL, key)
    if status != SUCCESS:
        failures.append(
            "a client still setting up when the last other one left was "
            + ("cut off" if status is None else f"answered {status}")
        )

    stranger = connect(number)
    status = set_up(stranger, b"", b"")
    if status != FAILED:
        failures.append(f"a client without the cookie was answered {status}, not refused")

    for failure in failures:
        print(f"display_probe: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
