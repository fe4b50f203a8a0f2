#!/usr/bin/python3
"""An HTTPS test server on port 0 of loopback, scripted per test.

Usage: https_server.py SCRIPT LOG CERT KEY [tls13]
SCRIPT is JSON: {"answers": [answer, ...]}; request n gets answer n (the
last one repeats). An answer: {"status": 200, "body": "text",
"delay": seconds, "until": path (held until the file exists, at most a
minute: the test says when), "drop": true (close without answering), "early": true
(answer and close before reading the body, as a server that takes no
POST does),
"auth": ["Negotiate", "Basic realm=x"], "negotiate": true, "mutual": "none"}.
The port is printed on stdout. With "negotiate", the client's Negotiate token
is checked with GSS-API against the keytab at KRB5_KTNAME: a good one gets
the answer (its body the client's principal unless the answer gives one, the
principal also in the header X-Principal) with the server's own token in
"WWW-Authenticate: Negotiate <token>", as a real server proves itself;
anything else 401 offering Negotiate. "mutual" changes the proof: "none"
sends no token, "other" the token of another context (the server's answer to
a client of its own), "refuse" answers 401 with the right token (a server
that proved itself but refuses the client).
LOG gets one JSON object a line: {"accept": n}, {"request": {...}} with
the method, path, headers and body (hex), {"short": bytes} for a body cut
off before its length, {"negotiated": principal} or {"refused": reason} for
a Negotiate token, {"early": n} once an early answer is sent and the
connection shut.
"""
import base64
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

script = json.load(open(sys.argv[1]))
log = open(sys.argv[2], "a", buffering=1)
lock = threading.Lock()
counter = {"requests": 0, "accepts": 0}


def note(obj):
    with lock:
        log.write(json.dumps(obj) + "\n")
        log.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one(self):
        with lock:
            answers = script["answers"]
            upcoming = answers[min(counter["requests"], len(answers) - 1)]
        if upcoming.get("early"):
            self.answer_early()
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = b""
        while len(body) < length:
            chunk = self.rfile.read(length - len(body))
            if not chunk:
                break
            body += chunk
        if len(body) < length:
            note({"short": len(body)})
            self.close_connection = True
            return
        with lock:
            n = counter["requests"]
            counter["requests"] += 1
        answers = script["answers"]
        answer = answers[min(n, len(answers) - 1)]
        note({"request": {"method": self.command, "path": self.path,
                          "headers": {k.lower(): v for k, v in self.headers.items()},
                          "body": body.hex(), "n": n}})
        time.sleep(answer.get("delay", 0))
        if "until" in answer:
            end = time.monotonic() + 60
            while not os.path.exists(answer["until"]) and time.monotonic() < end:
                time.sleep(0.02)
        if answer.get("drop"):
            self.close_connection = True
            return
        principal = None
        proof = None
        if answer.get("negotiate"):
            principal, proof = accept_negotiate(self.headers.get("Authorization", ""))
            mutual = answer.get("mutual", "good")
            if principal is None or mutual == "refuse":
                self.send_response(401)
                self.send_header("WWW-Authenticate", "Negotiate" + (" " + proof if proof and principal else ""))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if mutual == "none":
                proof = None
            elif mutual == "other":
                proof = foreign_proof()
        payload = answer.get("body", principal or "").encode()
        if "body_hex" in answer:
            payload = bytes.fromhex(answer["body_hex"])
        self.send_response(answer.get("status", 200))
        if principal is not None:
            self.send_header("X-Principal", principal)
        if proof:
            self.send_header("WWW-Authenticate", "Negotiate " + proof)
        for scheme in answer.get("auth", []):
            self.send_header("WWW-Authenticate", scheme)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def answer_early(self):
        with lock:
            n = counter["requests"]
            counter["requests"] += 1
        answer = script["answers"][min(n, len(script["answers"]) - 1)]
        payload = answer.get("body", "").encode()
        self.send_response(answer.get("status", 501))
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)
        note({"early": n})

    do_POST = handle_one
    do_GET = handle_one


def accept_negotiate(authorization):
    """The initiator's principal of a good Negotiate token and the server's
    answering token (base64, None when it has none), else (None, None)."""
    scheme, _, token = authorization.partition(" ")
    if scheme.lower() != "negotiate" or not token.strip():
        return None, None
    import gssapi  # only the Negotiate tests need it
    try:
        creds = gssapi.Credentials(usage="accept")
        context = gssapi.SecurityContext(creds=creds, usage="accept")
        out = context.step(base64.b64decode(token.strip()))
        principal = str(context.initiator_name)
    except Exception as error:  # a refused token is what some tests are about
        note({"refused": type(error).__name__})
        return None, None
    note({"negotiated": principal})
    return principal, base64.b64encode(out).decode() if out else None


def foreign_proof():
    """A server token of another context: the answer to a client the server
    makes itself, as its own service principal from its keytab."""
    import gssapi
    keytab = os.environ["KRB5_KTNAME"]
    service = gssapi.Name("HTTP/localhost", gssapi.NameType.kerberos_principal)
    mine = gssapi.Credentials(name=service, usage="initiate",
                              store={"client_keytab": keytab, "ccache": "MEMORY:velix_foreign"})
    spnego = gssapi.OID.from_int_seq("1.3.6.1.5.5.2")
    client = gssapi.SecurityContext(name=service, creds=mine, mech=spnego, usage="initiate",
                                    flags=gssapi.RequirementFlag.mutual_authentication)
    server = gssapi.SecurityContext(creds=gssapi.Credentials(usage="accept"), usage="accept")
    return base64.b64encode(server.step(client.step())).decode()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes are what some tests are about

    def get_request(self):
        sock, addr = super().get_request()
        with lock:
            counter["accepts"] += 1
            n = counter["accepts"]
        note({"accept": n})
        return sock, addr


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3], sys.argv[4])
if len(sys.argv) > 5 and sys.argv[5] == "tls13":
    context.minimum_version = ssl.TLSVersion.TLSv1_3
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)



# The handshake runs in the handler's thread, so a client that fails it
# does not stall the accept loop.
orig_finish = Handler.setup


def setup(self):
    try:
        self.request.do_handshake()
    except (ssl.SSLError, OSError):
        self.request.close()
        raise
    orig_finish(self)


Handler.setup = setup
print(server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
