#!/usr/bin/python3
"""Clients of the front's tests: clients.py MODE PORT [ARGS].

raw TLSMAX QUERY   one request on a raw TLS socket; prints the TLS version on
                   the first line, then the reply's bytes as they came
session            requests over one http.client connection; one line each:
                   query, status, body matches, X-Available
blocks COUNT [Q H] COUNT requests (query Q, default echo) over one
                   connection; prints each reply's header H (X-Block)
threads N COUNT    N threads, COUNT echo/pend requests each on their own
                   keep-alive connection; prints the number of good replies
connections N      N echo requests from 4 processes, each on a connection of its
                   own with a full TLS 1.2 handshake and no ticket, as the
                   agents' transport makes them; prints the number of good
                   replies
idle N FILE        N keep-alive connections, one echo each; prints "ready" and
                   holds them open until FILE is gone
"""
import http.client
import multiprocessing
import os
import socket
import ssl
import sys
import threading
import time


def context(tls_max=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if tls_max in ("1.2", "1.2-weak"):
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if tls_max == "1.2-weak":
        # An agent's view: TLS 1.2 and keys of 1024 bits.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=1")
    return ctx


def raw(port, tls_max, query):
    s = context(tls_max).wrap_socket(socket.create_connection(("127.0.0.1", port)))
    s.sendall(("POST /Peltro/Peltro.dll?%s HTTP/1.1\r\nHost: server\r\nContent-Length: 0\r\n\r\n" % query).encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep:
            length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
            if length and len(body) >= int(length[0].split(b":")[1]):
                break
    sys.stdout.write(s.version() + "\n")
    sys.stdout.flush()
    sys.stdout.buffer.write(data)
    s.close()


def session(port):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=context())
    for query, size in [("echo", 10), ("pend", 100000), ("echo", 0), ("error", 3), ("pend", 5),
                        ("nolen", 0), ("echo", 7)]:
        body = os.urandom(size)
        c.request("POST", "/Peltro/Peltro.dll?" + query, body=body)
        r = c.getresponse()
        data = r.read()
        print(query, r.status, data == body, r.getheader("X-Available"))
    c.close()


def blocks(port, count, query="echo", header="X-Block"):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=context())
    for _ in range(count):
        c.request("POST", "/Peltro/Peltro.dll?" + query, body=b"x")
        r = c.getresponse()
        r.read()
        print(r.getheader(header))
    c.close()


def threads(port, n, count):
    good = []
    lock = threading.Lock()

    def run(i):
        c = http.client.HTTPSConnection("127.0.0.1", port, context=context())
        ok = 0
        for k in range(count):
            body = os.urandom(1 + (i * 31 + k) % 3000)
            c.request("POST", "/Peltro/Peltro.dll?" + ("pend" if k % 2 else "echo"), body=body)
            r = c.getresponse()
            if r.status == 200 and r.read() == body:
                ok += 1
        c.close()
        with lock:
            good.append(ok)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(sum(good))


def connections_from(port, n, first, results):
    ctx = context("1.2")
    ctx.options |= ssl.OP_NO_TICKET
    ok = 0
    for i in range(first, n, 4):
        c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
        body = b"%d" % i
        c.request("POST", "/Peltro/Peltro.dll?echo", body=body, headers={"Connection": "close"})
        r = c.getresponse()
        if r.status == 200 and r.read() == body:
            ok += 1
        c.close()
    results.put(ok)


def connections(port, n):
    # Processes, not threads: the handshakes are the client's work too.
    results = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=connections_from, args=(port, n, i, results)) for i in range(4)]
    for w in workers:
        w.start()
    good = sum(results.get() for _ in workers)
    for w in workers:
        w.join()
    print(good)


def idle(port, n, flag):
    held = []
    for i in range(n):
        c = http.client.HTTPSConnection("127.0.0.1", port, context=context())
        body = os.urandom(4096)
        c.request("POST", "/Peltro/Peltro.dll?echo", body=body)
        r = c.getresponse()
        if r.status != 200 or r.read() != body:
            print("bad reply", r.status)
            return
        held.append(c)
    print("ready", flush=True)
    while os.path.exists(flag):
        time.sleep(0.01)
    for c in held:
        c.close()


mode, port = sys.argv[1], int(sys.argv[2])
if mode == "raw":
    raw(port, sys.argv[3], sys.argv[4])
elif mode == "session":
    session(port)
elif mode == "blocks":
    blocks(port, int(sys.argv[3]), *sys.argv[4:6])
elif mode == "idle":
    idle(port, int(sys.argv[3]), sys.argv[4])
elif mode == "connections":
    connections(port, int(sys.argv[3]))
else:
    threads(port, int(sys.argv[3]), int(sys.argv[4]))
