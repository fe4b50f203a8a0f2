#!/usr/bin/env python3
"""Opens or seals a private key without the core: the password key and blob
key with Python's hashlib and hmac, the cipher and the CMAC tag with the
openssl tool, the public point from the scalar with openssl too.

    open_sealed_key.py PASSWORD_HEX SEALED_HEX LABEL FOLDER
prints the public point X||Y in hex, or "tag mismatch";
    open_sealed_key.py --seal PASSWORD_HEX SCALAR_HEX LABEL FOLDER
prints the 56-byte sealed key in hex."""
import hashlib
import hmac
import os
import subprocess
import sys


def blob_key(master, label, nonce):
    return hmac.new(master, b"\x01" + label + b"\x00" + nonce + b"\x01\x00", hashlib.sha256).digest()


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def cbc(decrypt, key, nonce, data_file):
    return subprocess.run(["openssl", "enc", "-d" if decrypt else "-e", "-aes-256-cbc", "-nopad", "-K", key.hex(),
                           "-iv", nonce.hex(), "-in", data_file], check=True, capture_output=True).stdout


def cmac(key, data_file):
    out = subprocess.run(["openssl", "mac", "-cipher", "AES-256-CBC", "-macopt", "hexkey:" + key.hex(), "-in",
                          data_file, "CMAC"], check=True, capture_output=True, text=True).stdout.strip()
    return bytes.fromhex(out)[:8]


sealing = sys.argv[1] == "--seal"
args = sys.argv[2:] if sealing else sys.argv[1:]
password = bytes.fromhex(args[0])
label = int(args[2]).to_bytes(4, "little")
folder = args[3]
master = hashlib.pbkdf2_hmac("sha512", password, hashlib.sha256(password).digest(), 2000, 32)

if sealing:
    nonce = os.urandom(16)
    key = blob_key(master, label, nonce)
    plain_file = write(folder, "plain.bin", bytes.fromhex(args[1]))
    print((nonce + cbc(False, key, nonce, plain_file) + cmac(key, plain_file)).hex())
    sys.exit(0)

sealed = bytes.fromhex(args[1])
assert len(sealed) == 56
nonce, cipher, tag = sealed[:16], sealed[16:48], sealed[48:]
key = blob_key(master, label, nonce)
scalar = cbc(True, key, nonce, write(folder, "cipher.bin", cipher))
assert len(scalar) == 32
if cmac(key, write(folder, "plain.bin", scalar)) != tag:
    print("tag mismatch")
    sys.exit(0)

# SEC1 ECPrivateKey: version 1, the scalar, the curve P-256.
der = bytes.fromhex("30310201010420") + scalar + bytes.fromhex("a00a06082a8648ce3d030107")
spki = subprocess.run(["openssl", "ec", "-inform", "DER", "-in", write(folder, "key.der", der), "-pubout",
                       "-outform", "DER"], check=True, capture_output=True).stdout
print(spki[-64:].hex())
