#!/usr/bin/env python3
"""A stateful control plane for the rig, over plain HTTP on 127.0.0.1.

One account (16 digits, 30 days left, at most 5 devices), access tokens, the
relay list from a file, and devices with tunnel addresses. Device changes go
to every running relay's WireGuard peers at once (each --interface whose
configuration socket exists; a relay that comes back takes them from
/rig/state), as a real control plane would push them: a registration adds the
key with its addresses, a key change swaps the key, a removal removes it.

The rig's own requests, on 127.0.0.1 like everything here:
  GET /rig/state            the account, its devices, the peers the relays
                            serve ("served") and the admin settings below
  PUT /rig/relays/NAME      {"listed": false} withdraws the relay from the
                            list, {"listed": true} lists it again;
                            {"public_key": KEY} lists it with that key
  PUT /rig/answer           {"answer": ANSWER} answers every product request
                            as a faults line would (below); null: as usual
  PUT /rig/account          {"expired": true}: the account says it expired
                            (inactive, expiry a day ago) and the relays stop
                            serving its devices; false: paid again
Every request is logged as "METHOD PATH STATUS" to --log.

Lines "METHOD PATH ANSWER" in the --faults file, read at every request, make
the product's matching requests (the rig's own never) fail; "*" stands for any
method or path. ANSWER is a status (the request fails with it), "close" (the
request is read and the connection closed without an answer), "silent" (the
request is read and nothing comes back for 20 seconds, longer than the
product waits) or "slow N" (the usual answer after N seconds).
"""

import argparse
import datetime
import http.server
import ipaddress
import json
import secrets
import os
import subprocess
import threading
import time

MAX_DEVICES = 5
lock = threading.Lock()
state = {}


def running_relays():
    return [i for i in state["interfaces"] if os.path.exists(f"/var/run/wireguard/{i}.sock")]


def wg_set(*args, stdin=None):
    for interface in running_relays():
        subprocess.run(["wg", "set", interface, *args], check=True, input=stdin,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def allowed_ips(dev):
    return f"{dev['ipv4']}/32,{dev['ipv6']}/128"


def serve_device(dev):
    """The relays serve the device's key, unless the account has expired."""
    if not state["admin"]["expired"]:
        wg_set("peer", dev["public_key"], "allowed-ips", allowed_ips(dev))


def unserve_device(dev):
    """Every peer that holds the device's address goes, the post-quantum
    exchange's fresh keys included."""
    for interface in running_relays():
        dump = subprocess.run(["wg", "show", interface, "dump"], capture_output=True, text=True).stdout
        for line in dump.splitlines()[1:]:
            fields = line.split("\t")
            if len(fields) > 3 and f"{dev['ipv4']}/32" in fields[3].split(","):
                subprocess.run(["wg", "set", interface, "peer", fields[0], "remove"], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def listed_relays():
    with open(state["relays"]) as f:
        relays = json.load(f)
    admin = state["admin"]
    relays["relays"] = [dict(r, public_key=admin["keys"].get(r["name"], r["public_key"]))
                        for r in relays["relays"] if r["name"] not in admin["withdrawn"]]
    return relays


def handle_admin(method, path, body):
    try:
        value = json.loads(body or b"{}")
    except ValueError:
        return error(400, "Bad request.")
    admin = state["admin"]
    if method == "PUT" and path.startswith("/rig/relays/"):
        name = path[len("/rig/relays/"):]
        if "listed" in value:
            (admin["withdrawn"].discard if value["listed"] else admin["withdrawn"].add)(name)
        if "public_key" in value:
            admin["keys"][name] = value["public_key"]
        return 200, {}
    if method == "PUT" and path == "/rig/answer":
        admin["answer"] = value.get("answer")
        return 200, {}
    if method == "PUT" and path == "/rig/account":
        expired = bool(value.get("expired"))
        if expired != admin["expired"]:
            if expired:
                for dev in state["devices"].values():
                    unserve_device(dev)
            admin["expired"] = expired
            if not expired:
                for dev in state["devices"].values():
                    serve_device(dev)
        return 200, {}
    return error(404, "No such endpoint.")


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


def scripted_fault(method, path):
    """The admin answer, else the first --faults line for this request, as
    (answer, seconds), or None."""
    answer = state["admin"]["answer"]
    if answer:
        parts = answer.split()
        return parts[0], float(parts[1]) if len(parts) == 2 else 0.0
    try:
        with open(state["faults"]) as f:
            lines = f.read().splitlines()
    except (OSError, TypeError):
        return None
    for line in lines:
        parts = line.split()
        if len(parts) in (3, 4) and parts[0] in ("*", method) and parts[1] in ("*", path):
            return parts[2], float(parts[3]) if len(parts) == 4 else 0.0
    return None


def handle(method, path, headers, body):
    if method == "GET" and path == "/rig/state":
        admin = state["admin"]
        served = [] if admin["expired"] else list(state["devices"].values())
        return 200, {"account": state["account"], "devices": state["devices"], "tokens": len(state["tokens"]),
                     "served": served, "expired": admin["expired"], "withdrawn": sorted(admin["withdrawn"]),
                     "keys": admin["keys"], "answer": admin["answer"]}
    if path.startswith("/rig/"):
        return handle_admin(method, path, body)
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
        expired = state["admin"]["expired"]
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=-1 if expired else 30)
        return 200, {"expires_at": expires.strftime("%Y-%m-%dT%H:%M:%SZ"), "active": not expired,
                     "devices": [{"id": d} for d in state["devices"]]}
    if method == "GET" and path == "/api/v1/relays":
        return 200, listed_relays()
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
        serve_device(dev)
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
            dev["public_key"] = key
            serve_device(dev)
            return 200, device_record(dev_id, dev)
    return error(404, "No such endpoint.")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        fault = None if path.startswith("/rig/") else scripted_fault(self.command, path)
        if fault:
            answer, seconds = fault
            if answer in ("close", "silent"):
                self.log_request_line(path, answer)
                if answer == "silent":
                    time.sleep(20)
                self.close_connection = True
                return
            if answer == "slow":
                time.sleep(seconds)
            else:
                self.log_request_line(path, answer)
                self.reply(*error(int(answer), f"Refused by the rig ({answer})."))
                return
        with lock:
            try:
                status, value = handle(self.command, path, self.headers, body)
            except subprocess.CalledProcessError as e:
                status, value = error(500, "relay: " + e.stderr.decode(errors="replace").strip())
            self.log_request_line(path, status)
        self.reply(status, value)

    def log_request_line(self, path, status):
        with open(state["log"], "a") as f:
            # Wall-clock time first, to line a soak's calls up with the kit's.
            f.write(f"{time.time():.3f} {self.command} {path} {status}\n")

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
    parser.add_argument("--interface", action="append", required=True, help="a relay's WireGuard interface")
    parser.add_argument("--account", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--faults")
    options = parser.parse_args()
    state.update(relays=options.relays, interfaces=options.interface, account=options.account,
                 log=options.log, faults=options.faults, tokens=set(), devices={}, next=1,
                 admin={"withdrawn": set(), "keys": {}, "answer": None, "expired": False})
    server = Server(("127.0.0.1", 0), Handler)
    with open(options.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(options.port_file + ".tmp", options.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
