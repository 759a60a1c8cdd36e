#!/usr/bin/env python3
"""TCP helpers for the rig.

  serve ADDRESS            port 9000 takes bytes and answers with their count
                           once the sender shuts its side; port 9001 echoes
  ready ADDRESS PORT       exits 0 when a connection succeeds
  send ADDRESS BYTES       sends BYTES to port 9000 and checks the count that
                           comes back; prints "BYTES SECONDS"
  resolve SERVER NAME      one A query to SERVER:53, prints the first address
"""

import socket
import struct
import sys
import threading
import time


def sink(conn):
    total = 0
    with conn:
        while True:
            data = conn.recv(1 << 16)
            if not data:
                break
            total += len(data)
        conn.sendall(str(total).encode() + b"\n")


def echo(conn):
    with conn:
        while True:
            data = conn.recv(1 << 16)
            if not data:
                break
            conn.sendall(data)


def listen(address, port, handler):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_IP, 15, 1)  # IP_FREEBIND: the address may come later
    s.bind((address, port))
    s.listen(64)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def main():
    mode = sys.argv[1]
    if mode == "serve":
        address = sys.argv[2]
        threading.Thread(target=listen, args=(address, 9001, echo), daemon=True).start()
        listen(address, 9000, sink)
    elif mode == "ready":
        socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=1).close()
    elif mode == "send":
        size = int(sys.argv[3])
        start = time.monotonic()
        s = socket.create_connection((sys.argv[2], 9000), timeout=10)
        block = b"\x5a" * (1 << 16)
        left = size
        while left:
            n = s.send(block[:min(left, len(block))])
            left -= n
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while not reply.endswith(b"\n"):
            data = s.recv(64)
            if not data:
                break
            reply += data
        elapsed = time.monotonic() - start
        if reply.strip() != str(size).encode():
            print(f"sent {size} bytes, the far end counted {reply.strip().decode() or 'nothing'}", file=sys.stderr)
            sys.exit(1)
        print(f"{size} {elapsed:.6f}")
    elif mode == "resolve":
        q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
        for label in sys.argv[3].split("."):
            q += bytes([len(label)]) + label.encode()
        q += b"\x00\x00\x01\x00\x01"
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        s.sendto(q, (sys.argv[2], 53))
        reply = s.recv(512)
        if reply[:2] != b"\x12\x34" or struct.unpack(">H", reply[6:8])[0] < 1:
            sys.exit(1)
        print(socket.inet_ntoa(reply[-4:]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
