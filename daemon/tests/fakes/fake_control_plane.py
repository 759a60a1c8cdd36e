#!/usr/bin/env python3
"""A scripted control plane for the service's tests.

Listens on 127.0.0.1 only, on a port the kernel picks, and answers each path
with the answers scripted for it. The test drives it over standard input and
output, one JSON object per line:

  {"cmd": "script", "path": "/api/v1/me", "answers": [ANSWER, ...]}
      Answers for a path, used in turn; the last one repeats. Replaces what the
      path had. Answer: {"status": 200, "body": "...", "repeat": 1,
      "headers": {"Location": "..."}, "cut": N} or {"hang": true}, which never
      answers. With "cut", only the first N bytes of the body are sent before
      the connection is closed.
  {"cmd": "log"}
      Every request so far: method, HTTP version, the client's port, path,
      headers (name and value pairs in the order sent) and body.
  {"cmd": "clear"}
      Forgets the log.

Each command is answered with one line: {"ok": true} or the log. On start the
first line written is {"port": N}. An unscripted path is answered 599.

With --tls DIR it serves HTTPS: it makes a test CA and a server certificate
for 127.0.0.1 and localhost (with --wrong-name: for another host) with
openssl in DIR, and a second, unrelated CA (DIR/other-ca.pem) that a test can
trust instead to see a refusal.
"""

import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading

lock = threading.Lock()
scripts = {}
log = []
stopping = threading.Event()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(directory, name, subject):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
            "-subj", subject,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)


def make_certificates(directory, names):
    make_ca(directory, "ca", "/CN=tindrell test CA")
    make_ca(directory, "other-ca", "/CN=tindrell other test CA")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=" + names + "\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost",
            cwd=directory)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2",
            "-extfile", "server.ext", cwd=directory)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        with lock:
            log.append({
                "method": self.command,
                "version": self.request_version,
                "client_port": self.client_address[1],
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            queue = scripts.get(path)
            if queue:
                reply = queue[0] if len(queue) == 1 else queue.pop(0)
            else:
                reply = {"status": 599, "body": "unscripted path " + path}
        if reply.get("hang"):
            stopping.wait()
            self.close_connection = True
            return
        data = reply.get("body", "").encode("utf-8") * reply.get("repeat", 1)
        self.send_response(reply["status"])
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if "cut" in reply:
            # Announces the whole body, sends only the start and hangs up.
            self.wfile.write(data[:reply["cut"]])
            self.wfile.flush()
            self.close_connection = True
        elif self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", metavar="DIR")
    parser.add_argument("--wrong-name", action="store_true",
                        help="the server certificate names another host")
    options = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    if options.tls:
        names = "DNS:wrong.invalid" if options.wrong_name else "IP:127.0.0.1,DNS:localhost"
        make_certificates(options.tls, names)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(options.tls, "server.pem"),
                                os.path.join(options.tls, "server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def reply(value):
        sys.stdout.write(json.dumps(value) + "\n")
        sys.stdout.flush()

    reply({"port": server.server_address[1]})
    for line in sys.stdin:
        command = json.loads(line)
        with lock:
            if command["cmd"] == "script":
                scripts[command["path"]] = list(command["answers"])
                answer = {"ok": True}
            elif command["cmd"] == "log":
                answer = {"log": list(log)}
            elif command["cmd"] == "clear":
                log.clear()
                answer = {"ok": True}
            else:
                answer = {"error": "unknown command"}
        reply(answer)
    stopping.set()


if __name__ == "__main__":
    main()
