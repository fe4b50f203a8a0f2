#!/usr/bin/python3
"""Clients of the extension's tests: peltro_client.py MODE PORT [ARGS].

post CTYPE FILE   one POST of the file's bytes on a raw TLS socket, with the
                  content type CTYPE ("-": no Content-Type header); writes
                  the reply's bytes as they came
drop              sends a head announcing 100000 bytes and 10 of them, then
                  closes the connection; prints "dropped"
threads N COUNT   N threads, COUNT requests each on their own connection,
                  the body's first byte cycling through A (answered at once),
                  P (postponed) and N (needs time once); prints the number
                  of replies that carried the body back
"""
import os
import socket
import ssl
import sys
import threading


def context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def connect(port):
    return context().wrap_socket(socket.create_connection(("127.0.0.1", port)))


def exchange(s, body, ctype):
    head = "POST /Peltro/Peltro.dll HTTP/1.1\r\nHost: server\r\nContent-Length: %d\r\n" % len(body)
    if ctype != "-":
        head += "Content-Type: %s\r\n" % ctype
    s.sendall(head.encode() + b"\r\n" + body)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
        head, sep, rest = data.partition(b"\r\n\r\n")
        if sep:
            length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
            if length and len(rest) >= int(length[0].split(b":")[1]):
                break
    return data


def post(port, ctype, path):
    with open(path, "rb") as f:
        body = f.read()
    s = connect(port)
    data = exchange(s, body, ctype)
    s.close()
    sys.stdout.buffer.write(data)


def drop(port):
    s = connect(port)
    s.sendall(b"POST /Peltro/Peltro.dll HTTP/1.1\r\nHost: server\r\nContent-Length: 100000\r\n\r\n" + b"A" * 10)
    s.close()
    print("dropped")


def threads(port, n, count):
    good = []
    lock = threading.Lock()

    def run(i):
        ok = 0
        for k in range(count):
            body = b"APN"[(i + k) % 3:(i + k) % 3 + 1] + os.urandom(1 + (i * 31 + k) % 300)
            s = connect(port)
            data = exchange(s, body, "application/octet-stream")
            s.close()
            if data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(body):
                ok += 1
        with lock:
            good.append(ok)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(sum(good))


mode, port = sys.argv[1], int(sys.argv[2])
if mode == "post":
    post(port, sys.argv[3], sys.argv[4])
elif mode == "drop":
    drop(port)
else:
    threads(port, int(sys.argv[3]), int(sys.argv[4]))
