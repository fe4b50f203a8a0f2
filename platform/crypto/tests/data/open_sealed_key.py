#!/usr/bin/env python3
"""Opens a sealed private key without the core: the password key and blob key
with Python's hashlib and hmac, the decryption and the CMAC tag with the
openssl tool, the public point from the scalar with openssl too.

    open_sealed_key.py PASSWORD_HEX SEALED_HEX LABEL FOLDER
prints the public point X||Y in hex, or "tag mismatch"."""
import hashlib
import hmac
import os
import subprocess
import sys

password = bytes.fromhex(sys.argv[1])
sealed = bytes.fromhex(sys.argv[2])
label = int(sys.argv[3]).to_bytes(4, "little")
folder = sys.argv[4]
assert len(sealed) == 56

master = hashlib.pbkdf2_hmac("sha512", password, hashlib.sha256(password).digest(), 2000, 32)
nonce, cipher, tag = sealed[:16], sealed[16:48], sealed[48:]
blob_key = hmac.new(master, b"\x01" + label + b"\x00" + nonce + b"\x01\x00", hashlib.sha256).digest()

cipher_file = os.path.join(folder, "cipher.bin")
with open(cipher_file, "wb") as f:
    f.write(cipher)
scalar = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K", blob_key.hex(), "-iv",
                         nonce.hex(), "-in", cipher_file], check=True, capture_output=True).stdout
assert len(scalar) == 32

plain_file = os.path.join(folder, "plain.bin")
with open(plain_file, "wb") as f:
    f.write(scalar)
mac = subprocess.run(["openssl", "mac", "-cipher", "AES-256-CBC", "-macopt", "hexkey:" + blob_key.hex(), "-in",
                      plain_file, "CMAC"], check=True, capture_output=True, text=True).stdout.strip()
if bytes.fromhex(mac)[:8] != tag:
    print("tag mismatch")
    sys.exit(0)

# SEC1 ECPrivateKey: version 1, the scalar, the curve P-256.
der = bytes.fromhex("30310201010420") + scalar + bytes.fromhex("a00a06082a8648ce3d030107")
key_file = os.path.join(folder, "key.der")
with open(key_file, "wb") as f:
    f.write(der)
spki = subprocess.run(["openssl", "ec", "-inform", "DER", "-in", key_file, "-pubout", "-outform", "DER"],
                      check=True, capture_output=True).stdout
print(spki[-64:].hex())
