#!/usr/bin/env python3
"""A stateful control plane for the rig, over plain HTTP on 127.0.0.1.

One account (16 digits, 30 days left, at most 5 devices), access tokens, the
relay list from a file, and devices with tunnel addresses. Device changes go
to the relay's WireGuard peer at once, as a real control plane would push
them: a registration adds the key with its addresses, a key change swaps the
key, a removal removes it.

  GET /rig/state   the account and its devices, for tests
Every request is logged as "METHOD PATH STATUS" to --log.

With --mode-file, the file's first word sets how the product's endpoints
answer (the rig's own never change): "ok"; "5xx" (503 with a message);
"401" (every token refused); "close" (the request is read and the
connection closed without an answer); "silent" (the request is read and
nothing comes back for 20 seconds, longer than the product waits); "slow N"
(answers after N seconds).
A missing file is "ok".
"""

import argparse
import datetime
import http.server
import ipaddress
import json
import secrets
import subprocess
import threading
import time

MAX_DEVICES = 5
lock = threading.Lock()
state = {}


def wg_set(*args, stdin=None):
    subprocess.run(["wg", "set", state["interface"], *args], check=True, input=stdin,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def error(status, message):
    return status, {"error": {"message": message}}


def device_record(dev_id, dev):
    return {"id": dev_id, "ipv4_address": dev["ipv4"], "ipv6_address": dev["ipv6"]}


def valid_key(text):
    import base64
    try:
        return len(base64.b64decode(text, validate=True)) == 32 and len(text) == 44
    except Exception:
        return False


def handle(method, path, headers, body):
    if method == "GET" and path == "/rig/state":
        return 200, {"account": state["account"], "devices": state["devices"], "tokens": len(state["tokens"])}
    if method == "POST" and path == "/api/v1/auth":
        try:
            number = json.loads(body)["account_number"]
        except Exception:
            return error(400, "Bad request.")
        if number != state["account"]:
            return error(401, "The account number is not valid.")
        token = secrets.token_hex(16)
        state["tokens"].add(token)
        return 200, {"access_token": token}
    auth = headers.get("Authorization", "")
    if not auth.startswith("Bearer ") or auth[7:] not in state["tokens"]:
        return error(401, "The access token is not valid.")
    if method == "GET" and path == "/api/v1/me":
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=30)
        return 200, {"expires_at": expires.strftime("%Y-%m-%dT%H:%M:%SZ"), "active": True,
                     "devices": [{"id": d} for d in state["devices"]]}
    if method == "GET" and path == "/api/v1/relays":
        with open(state["relays"]) as f:
            return 200, json.load(f)
    if method == "POST" and path == "/api/v1/devices":
        try:
            key = json.loads(body)["public_key"]
        except Exception:
            return error(400, "Bad request.")
        if not valid_key(key):
            return error(400, "The public key is not valid.")
        if len(state["devices"]) >= MAX_DEVICES:
            return error(403, "There are already 5 devices on this account.")
        state["next"] += 1
        n = state["next"]
        dev_id = "dev-" + secrets.token_hex(6)
        dev = {"public_key": key, "ipv4": str(ipaddress.IPv4Address("10.64.0.0") + n),
               "ipv6": str(ipaddress.IPv6Address("fc00:bbbb::") + n)}
        wg_set("peer", key, "allowed-ips", f"{dev['ipv4']}/32,{dev['ipv6']}/128")
        state["devices"][dev_id] = dev
        return 201, device_record(dev_id, dev)
    if path.startswith("/api/v1/devices/"):
        dev_id = path[len("/api/v1/devices/"):]
        dev = state["devices"].get(dev_id)
        if method == "DELETE":
            if dev is None:
                return 404, None
            wg_set("peer", dev["public_key"], "remove")
            del state["devices"][dev_id]
            return 204, None
        if method == "PUT":
            if dev is None:
                return error(404, "No such device.")
            try:
                key = json.loads(body)["public_key"]
            except Exception:
                return error(400, "Bad request.")
            if not valid_key(key):
                return error(400, "The public key is not valid.")
            wg_set("peer", dev["public_key"], "remove")
            wg_set("peer", key, "allowed-ips", f"{dev['ipv4']}/32,{dev['ipv6']}/128")
            dev["public_key"] = key
            return 200, device_record(dev_id, dev)
    return error(404, "No such endpoint.")


def fault_mode():
    try:
        with open(state["mode_file"]) as f:
            words = f.read().split()
    except (OSError, KeyError, TypeError):
        return "ok", 0
    if not words:
        return "ok", 0
    delay = float(words[1]) if words[0] == "slow" and len(words) > 1 else 0
    return words[0], delay


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        if not path.startswith("/rig/"):
            mode, delay = fault_mode()
            if mode in ("close", "silent"):
                with open(state["log"], "a") as f:
                    f.write(f"{self.command} {path} {mode}\n")
                if mode == "silent":
                    time.sleep(20)
                self.close_connection = True
                return
            if mode == "slow":
                time.sleep(delay)
            elif mode in ("5xx", "401"):
                status = 503 if mode == "5xx" else 401
                message = "Service unavailable." if mode == "5xx" else "The access token is not valid."
                with open(state["log"], "a") as f:
                    f.write(f"{self.command} {path} {status}\n")
                self.reply(status, {"error": {"message": message}})
                return
        with lock:
            try:
                status, value = handle(self.command, path, self.headers, body)
            except subprocess.CalledProcessError as e:
                status, value = error(500, "relay: " + e.stderr.decode(errors="replace").strip())
            with open(state["log"], "a") as f:
                f.write(f"{self.command} {path} {status}\n")
        self.reply(status, value)

    def reply(self, status, value):
        data = b"" if value is None else json.dumps(value).encode()
        self.send_response(status)
        if value is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relays", required=True)
    parser.add_argument("--interface", required=True)
    parser.add_argument("--account", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode-file")
    options = parser.parse_args()
    state.update(relays=options.relays, interface=options.interface, account=options.account,
                 log=options.log, mode_file=options.mode_file, tokens=set(), devices={}, next=1)
    server = Server(("127.0.0.1", 0), Handler)
    with open(options.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(options.port_file + ".tmp", options.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
