#!/usr/bin/python3
"""A scripted HTTPS account server for tests.

Started by a test (the C++ wrapper in account_server.hpp, or a page test directly), it makes a
throw-away test CA and a server certificate for 127.0.0.1, ::1 and localhost with the openssl
program, listens on a free port of a loopback address and answers every request from a script.
It records each request exactly as it arrived: method, path, the raw header lines in order and
the body bytes. Only the standard library and the openssl program are used.

    /usr/bin/python3 account_server.py --dir DIR [--host 127.0.0.1] [--plain]

DIR receives ca.pem (the certificate a client must trust), server.pem and the keys. --plain
serves plain HTTP instead (the client allows it for loopback hosts only). Once listening, the
server writes one JSON line to standard output:

    {"base": "https://127.0.0.1:40123", "ca": "DIR/ca.pem", "port": 40123}

Then it reads commands from standard input, one JSON object per line, and answers each with one
JSON line; at the end of standard input it stops (it also stops on SIGTERM).

    {"op": "script", "method": "POST", "path": "/api/app/sessions", "answer": {...}}
        queue an answer; "method" and "path" may be "*". Each request takes the first queued
        answer that matches it; "repeat": N in the answer serves it N times (default once,
        0 = for ever). Unscripted requests get 404 {"error":"not_found"}.
        -> {"ok": true}
    {"op": "requests"}
        -> {"requests": [{"method", "path", "head": [raw header lines], "body": text}],
            "connections": number of TCP connections accepted so far,
            "open": how many of them the server still serves}
    {"op": "reset"} drops the script, the record and the handlers' state. -> {"ok": true}
    {"op": "state"}
        -> {"state": what the handlers keep (see below)}

Bytes travel as JSON strings whose characters U+0000 to U+00FF stand for the bytes 0 to 255
("latin-1"), so header values and bodies can hold any byte.

An answer:
    "status": 200          the status code ("reason" sets the phrase)
    "headers": [[n, v]]    header lines in order (latin-1); Content-Length and
                           "Connection: close" are added unless "raw_headers" is true
    "body": text           the body (latin-1), or
    "json": value          the body as compact JSON (UTF-8), or
    "fill": {"size": N, "byte": "x"}   N copies of one byte
    "delay_ms": N          wait before answering
    "action": "answer" | "silent" | "close"
                           silent: read the request, then answer nothing until the client
                           hangs up or the server stops; close: hang up without an answer
    "handler": name        let a handler function build the answer (see HANDLERS)

Adding endpoints with state: write a function handler(server, request, params) returning an
answer dict, put it in HANDLERS under a name, and script {"handler": name, ...params} for the
method and path (with "repeat": 0 to keep it). The request passed in is the recorded dict with
"body_bytes" added.

Handlers:
    "assertion"   POST /api/app/remote-assertion as the account server answers it: a relay
                  assertion for the request's "deviceKey", signed with the Ed25519 key whose
                  32-byte seed is "seed" (hex), the key a test relay is given. Parameters:
                  "tokens": the bearer tokens it accepts (others get 401; absent: any),
                  "ttl": seconds until expiry (default 86400), "sub" and "name": the account's
                  claims, "hold_ms": time taken before answering, "same": true leaves out the
                  serial number that otherwise makes every assertion new (iat is then
                  "iat" when given). State "assertion": {"issued", "in_flight", "most_in_flight"}.
"""

import argparse
import base64
import json
import os
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HANDLERS = {}

# The PKCS #8 prefix of an Ed25519 private key given by its seed.
ED25519_PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def ed25519_sign(directory, seed, message):
    """The Ed25519 signature of message under the key of seed, made by the openssl program."""
    with tempfile.TemporaryDirectory(dir=directory) as work:
        key = os.path.join(work, "key.der")
        data = os.path.join(work, "message")
        with open(key, "wb") as out:
            out.write(ED25519_PKCS8_PREFIX + seed)
        with open(data, "wb") as out:
            out.write(message)
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-keyform", "DER",
                               "-rawin", "-in", data], check=True, capture_output=True).stdout


def header_value(request, name):
    for line in request["head"]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def assertion_handler(server, request, params):
    with server.script.lock:
        state = server.state.setdefault(
            "assertion", {"issued": 0, "in_flight": 0, "most_in_flight": 0})
        state["in_flight"] += 1
        state["most_in_flight"] = max(state["most_in_flight"], state["in_flight"])
    try:
        if params.get("hold_ms"):
            server.stopping.wait(params["hold_ms"] / 1000)
        tokens = params.get("tokens")
        if tokens is not None and header_value(request, "Authorization") not in [
                "Bearer " + token for token in tokens]:
            return {"status": 401, "json": {"error": "unauthorized"}}
        try:
            device_key = json.loads(request["body_bytes"])["deviceKey"]
        except (ValueError, KeyError, TypeError):
            return {"status": 400, "json": {"error": "bad_request"}}
        with server.script.lock:
            state["issued"] += 1
            serial = state["issued"]
        now = int(params.get("iat", time.time()))
        claims = {"v": 1, "aud": "velto-relay",
                  "sub": params.get("sub", "0f8fad5b-d9cb-469f-a165-70867728950e"),
                  "name": params.get("name", "ayse"), "dk": device_key,
                  "iat": now, "exp": now + int(params.get("ttl", 86400))}
        if not params.get("same"):
            claims["n"] = serial
        payload = json.dumps(claims, separators=(",", ":")).encode()
        signature = ed25519_sign(server.dir, bytes.fromhex(params["seed"]), payload)
        return {"status": 200, "json": {"assertion": b64url(payload) + "." + b64url(signature)}}
    finally:
        with server.script.lock:
            state["in_flight"] -= 1


HANDLERS["assertion"] = assertion_handler


def make_certificates(directory):
    """A test CA and a server certificate signed by it, valid for two days."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=velto test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                  "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-set_serial", "0x" + os.urandom(8).hex(), "-out", "server.pem", "-days", "2",
        "-extfile", "server.ext")


class Script:
    """Queued answers and the record of requests, shared by the connection threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.answers = []
        self.requests = []
        self.connections = 0
        self.open = 0

    def add(self, method, path, answer):
        with self.lock:
            self.answers.append([method, path, answer, int(answer.get("repeat", 1))])

    def take(self, method, path):
        with self.lock:
            for entry in self.answers:
                if entry[0] in ("*", method) and entry[1] in ("*", path):
                    if entry[3] != 0:
                        entry[3] -= 1
                        if entry[3] == 0:
                            self.answers.remove(entry)
                    return entry[2]
        return {"status": 404, "json": {"error": "not_found"}}


def read_request(stream):
    """Request line, raw header lines and body; None when the client sent nothing usable."""
    line = stream.readline(65536)
    if not line:
        return None
    parts = line.rstrip(b"\r\n").split(b" ")
    if len(parts) != 3:
        return None
    head = []
    length = 0
    while True:
        header = stream.readline(65536)
        if not header or header in (b"\r\n", b"\n"):
            break
        raw = header.rstrip(b"\r\n")
        head.append(raw.decode("latin-1"))
        name, _, value = raw.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    body = stream.read(length) if length else b""
    return {"method": parts[0].decode("latin-1"), "path": parts[1].decode("latin-1"),
            "head": head, "body": body.decode("latin-1"), "body_bytes": body}


def answer_bytes(answer):
    status = int(answer.get("status", 200))
    reason = answer.get("reason", "Scripted")
    if "json" in answer:
        body = json.dumps(answer["json"], separators=(",", ":"), ensure_ascii=False).encode()
    elif "fill" in answer:
        body = answer["fill"].get("byte", "x").encode("latin-1") * int(answer["fill"]["size"])
    else:
        body = answer.get("body", "").encode("latin-1")
    lines = [f"HTTP/1.1 {status} {reason}".encode("latin-1")]
    for name, value in answer.get("headers", []):
        lines.append(name.encode("latin-1") + b": " + value.encode("latin-1"))
    if not answer.get("raw_headers"):
        lines.append(b"Content-Length: " + str(len(body)).encode())
        lines.append(b"Connection: close")
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        server = self.server
        with server.script.lock:
            server.script.connections += 1
            server.script.open += 1
        try:
            self.serve(server)
        finally:
            with server.script.lock:
                server.script.open -= 1

    def serve(self, server):
        connection = self.connection
        if server.tls is not None:
            try:
                connection = server.tls.wrap_socket(connection, server_side=True)
            except (ssl.SSLError, OSError):
                return  # the client refused the certificate, or hung up
        stream = connection.makefile("rwb")
        try:
            request = read_request(stream)
            if request is None:
                return
            with server.script.lock:
                server.script.requests.append(
                    {k: v for k, v in request.items() if k != "body_bytes"})
            answer = server.script.take(request["method"], request["path"])
            if "handler" in answer:
                answer = HANDLERS[answer["handler"]](server, request, answer)
            if answer.get("delay_ms"):
                server.stopping.wait(answer["delay_ms"] / 1000)
            action = answer.get("action", "answer")
            if action == "close":
                return
            if action == "silent":
                connection.settimeout(0.1)
                while not server.stopping.is_set():
                    try:
                        if not connection.recv(1):
                            return
                    except socket.timeout:
                        continue
                    except (OSError, ssl.SSLError):
                        return
                return
            stream.write(answer_bytes(answer))
            stream.flush()
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                stream.close()
                if connection is not self.connection:
                    connection.close()
            except (OSError, ssl.SSLError):
                pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description="scripted account server for tests")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()

    server = Server((args.host, 0), Handler)
    server.script = Script()
    server.stopping = threading.Event()
    server.state = {}
    server.dir = args.dir
    server.tls = None
    if not args.plain:
        make_certificates(args.dir)
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(os.path.join(args.dir, "server.pem"),
                                   os.path.join(args.dir, "server.key"))
    port = server.server_address[1]
    scheme = "http" if args.plain else "https"
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                     daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.stdin.close())

    def say(value):
        sys.stdout.write(json.dumps(value) + "\n")
        sys.stdout.flush()

    say({"base": f"{scheme}://{args.host}:{port}", "port": port,
         "ca": os.path.join(args.dir, "ca.pem")})
    try:
        for line in sys.stdin:
            command = json.loads(line)
            op = command.get("op")
            if op == "script":
                server.script.add(command.get("method", "*"), command.get("path", "*"),
                                  command["answer"])
                say({"ok": True})
            elif op == "requests":
                with server.script.lock:
                    say({"requests": list(server.script.requests),
                         "connections": server.script.connections,
                         "open": server.script.open})
            elif op == "state":
                with server.script.lock:
                    say({"state": server.state})
            elif op == "reset":
                with server.script.lock:
                    server.script.answers.clear()
                    server.script.requests.clear()
                    server.state.clear()
                say({"ok": True})
            else:
                say({"error": f"unknown op {op!r}"})
    except (ValueError, OSError):
        pass
    server.stopping.set()
    server.shutdown()
    server.server_close()
    time.sleep(0)


if __name__ == "__main__":
    main()
