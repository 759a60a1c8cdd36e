#!/usr/bin/env python3
"""UDP helpers for the rig.

  sink ADDRESS PORT LOG          writes the payload of every datagram that
                                 arrives, one line each, to LOG
  send SPORT ADDRESS PORT TEXT   sends TEXT three times from source port
                                 SPORT (broadcast allowed); a send the packet
                                 filter refuses is no error: the sink decides
"""

import socket
import sys
import time


def main():
    mode = sys.argv[1]
    if mode == "sink":
        address, port, log = sys.argv[2], int(sys.argv[3]), sys.argv[4]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        with open(log, "a", buffering=1) as out:
            while True:
                data, _ = s.recvfrom(2048)
                out.write(data.decode(errors="replace").strip() + "\n")
    elif mode == "send":
        sport, address, port, text = int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind(("0.0.0.0", sport))
        for _ in range(3):
            try:
                s.sendto(text.encode(), (address, port))
            except OSError:
                pass
            time.sleep(0.05)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
