#!/usr/bin/env python3
"""A DNS responder for the rig: every A question gets one answer, the address
given; other questions get an empty answer. Each query is logged as
"ADDRESS NAME" (the address it arrived on), so a test can tell which server
a name was asked of."""

import argparse
import socket
import threading


def name_of(packet):
    labels, i = [], 12
    while i < len(packet) and packet[i]:
        n = packet[i]
        labels.append(packet[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    return ".".join(labels), i + 1


def answer(packet, address):
    if len(packet) < 17:
        return None
    name, end = name_of(packet)
    if end + 4 > len(packet):
        return None
    qtype = packet[end:end + 2]
    question = packet[12:end + 4]
    flags = b"\x81\x80"
    if qtype == b"\x00\x01":
        record = (b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(address))
        counts = b"\x00\x01\x00\x01\x00\x00\x00\x00"
    else:
        record = b""
        counts = b"\x00\x01\x00\x00\x00\x00\x00\x00"
    return packet[:2] + flags + counts + question + record, name


def serve(listen, options, lock):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # The tunnel address may come up after us: IP_FREEBIND.
    sock.setsockopt(socket.SOL_IP, 15, 1)
    sock.bind((listen, 53))
    while True:
        packet, peer = sock.recvfrom(512)
        reply = answer(packet, options.answer)
        if reply is None:
            continue
        data, name = reply
        with lock:
            with open(options.log, "a") as f:
                f.write(f"{listen} {name}\n")
        sock.sendto(data, peer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("listen", nargs="+")
    parser.add_argument("--answer", required=True)
    parser.add_argument("--log", required=True)
    options = parser.parse_args()
    lock = threading.Lock()
    threads = [threading.Thread(target=serve, args=(a, options, lock), daemon=True) for a in options.listen]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
