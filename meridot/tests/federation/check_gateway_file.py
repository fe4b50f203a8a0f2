#!/usr/bin/env python3
"""Reads a gateway file as a partner would, apart from the server's code.

check_gateway_file.py FILE ACCOUNT PASSWORD SALT_HEX ITERATIONS

The file is base64 of UTF-16LE text: 13 lines joined by LF, the header, then
eleven KEY=B(value) lines (B: base64 of UTF-16LE) and Sign=base64 of the
HMAC-SHA256, keyed by PBKDF2-HMAC-SHA256 over the UTF-16LE password with the
salt followed by the UTF-16LE lower-case account name, over the UTF-16LE of
lines 1-12 without CR, LF, TAB and space. Prints KEY=value lines with the
values decoded and "Sign=ok"; exits 1 with a reason on stderr otherwise.
"""
import base64
import binascii
import hashlib
import hmac
import sys

KEYS = ["Name", "Id", "TargetServerId", "Partner", "PartnerPort", "PartnerSslPort", "PartnerSsl",
        "PartnerSid", "SyncToDn", "SyncFromDn", "PartnerHttpPort"]


def fail(reason):
    sys.stderr.write(reason + "\n")
    sys.exit(1)


def b64(text):
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        fail("not base64: %r" % text[:40])


def main():
    path, account, password, salt_hex, iterations = sys.argv[1:6]
    with open(path, "rb") as f:
        raw = f.read().decode("ascii")
    inner = b64(raw)
    if len(inner) % 2:
        fail("odd UTF-16 length")
    text = inner.decode("utf-16-le")
    if text.startswith("\ufeff"):
        fail("byte-order mark")
    lines = text.split("\n")
    if len(lines) != 13:
        fail("%d lines" % len(lines))
    if lines[0] != "[Vantorel 8]":
        fail("header %r" % lines[0])
    out = []
    for key, line in zip(KEYS, lines[1:12]):
        if not line.startswith(key + "="):
            fail("line %r instead of %s=" % (line[:30], key))
        value = b64(line[len(key) + 1:]).decode("utf-16-le")
        if key == "PartnerSsl" and value not in ("true", "false"):
            fail("PartnerSsl %r" % value)
        out.append("%s=%s" % (key, value))
    if not lines[12].startswith("Sign="):
        fail("no Sign=")
    signature = b64(lines[12][5:])
    signed = "\n".join(lines[:12]) + "\n"
    for c in "\r\n\t ":
        signed = signed.replace(c, "")
    key = hashlib.pbkdf2_hmac("sha256", password.encode("utf-16-le"),
                              bytes.fromhex(salt_hex) + account.lower().encode("utf-16-le"), int(iterations), 32)
    expected = hmac.new(key, signed.encode("utf-16-le"), hashlib.sha256).digest()
    if not hmac.compare_digest(expected, signature):
        fail("signature does not match")
    print("\n".join(out))
    print("Sign=ok")


main()
