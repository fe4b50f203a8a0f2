#!/usr/bin/env python3
"""The disk-encryption formats written from their description alone, with
Python's hashlib, hmac and struct and python3-cryptography, so the library's
bytes are checked by code it does not share. Each command prints lines of
space-separated hex or numbers:

  kdf KEY LABEL CONTEXT...       the SP 800-108 counter-mode output of each
  cmac KEY MESSAGE...            AES-CMAC, 16 bytes, of each
  base64 BYTES...                the standard base64 text of each
  seal MASTER PLAIN              a fixed-form sealed blob
  open MASTER BLOB               the plaintext, or "tag mismatch"
  ecdh D Q T                     SHA-256 of x((d*t mod n) Q)
  verify Q DIGEST SIG            "valid" or "invalid" (r||s over the digest)
  pem Q FILE                     writes the public key as PEM
  paths                          NAME CODE IMAGE for each image check path
  configs SEED COUNT             IMAGE SAVED CURRENT CODE_NAME FILE_NAME
  keyheader SEED PWD SETPWD CPWD EXPPWD
                                 IMAGE SEALED_CONTAINER_KEY KH EXPORT
  container BLOCK                SCHEME COUNT, then ID SIZE DATA per item, then
                                 "sig5 valid|invalid" and "sig6 ..." when the
                                 block holds items 4 and 5 or 6
  der SIG FILE                   writes r||s as a DER ECDSA signature
  pbkdf2 PWD SALT ITER LEN...    PBKDF2-HMAC-SHA512 of each
Hex arguments may be "-" for empty."""
import base64
import hashlib
import hmac
import random
import struct
import sys



def _crypto():
    # python3-cryptography costs most of a run's start: only the commands
    # that need it load it.
    global cmac_mod, hashes, serialization, ec, encode_dss_signature, Cipher, algorithms, modes, InvalidSignature
    from cryptography.hazmat.primitives import cmac as cmac_mod
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.exceptions import InvalidSignature

BLOB_LABEL = 0x4C424553
USER_LABEL = b"CBUK"
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
SIGNATURE = 0xDEC0E0FD48454446
HEADER = 588
VOLUME = 902
KH = 82


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def kdf(key, label, context):
    return hmac.new(key, b"\x01" + label + b"\x00" + context + b"\x01\x00", hashlib.sha256).digest()


def aes_cmac(key, data):
    c = cmac_mod.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


def cbc(encrypt, key, iv, data):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def blob_key(master, nonce):
    return kdf(master, struct.pack("<I", BLOB_LABEL), nonce)


def seal(master, plain, rng):
    nonce = bytes(rng.getrandbits(8) for _ in range(16))
    key = blob_key(master, nonce)
    return nonce + cbc(True, key, nonce, plain) + aes_cmac(key, plain)[:8]


def open_blob(master, blob):
    nonce, body, tag = blob[:16], blob[16:-8], blob[-8:]
    key = blob_key(master, nonce)
    plain = cbc(False, key, nonce, body)
    return plain if hmac.compare_digest(aes_cmac(key, plain)[:8], tag) else None


def password_key(password):
    return hashlib.pbkdf2_hmac("sha512", password, hashlib.sha256(password).digest(), 2000, 32)


def user_password_key(password):
    block = USER_LABEL + bytes(12)
    h1 = hashlib.sha256(block + bytes(16) + password).digest()
    h2 = hashlib.sha256(h1 + block + bytes(16)).digest()
    return hashlib.pbkdf2_hmac("sha512", password, h2, 2000, 32)


def point_bytes(public_key):
    return public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)[1:]


def public_from(q):
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b"\x04" + q)


def tweaked_key(d, q, t):
    tweaked = (d * int.from_bytes(t, "big")) % N
    private = ec.derive_private_key(tweaked, ec.SECP256R1())
    return hashlib.sha256(private.exchange(ec.ECDH(), public_from(q))).digest()


def scalar(rng):
    return rng.randrange(1, N)


def base32hex_id(value):
    digits = base64.b32hexencode(value.to_bytes(8, "big") + b"\x00\x00").decode()
    # 64 bits as 13 digits of 5 bits, the top digit holding 4: recompute
    # from the number itself rather than from byte groups.
    alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUV"
    assert set(digits) <= set(alphabet + "=")
    out = ""
    for i in range(13):
        out = alphabet[(value >> (5 * i)) & 31] + out
    return out[:3] + "-" + out[3:8] + "-" + out[8:]


def current_id(image):
    header = bytearray(image[:HEADER])
    header[12:20] = bytes(8)
    header[20:32] = bytes(12)
    header[584:588] = bytes(4)
    acc = bytearray(hashlib.sha256(header).digest())
    count, offset = struct.unpack_from("<II", image, 24)
    for i in range(count):
        record = bytearray(image[offset + i * VOLUME: offset + (i + 1) * VOLUME])
        state, kind = struct.unpack_from("<II", record, 73)[0], struct.unpack_from("<I", record, 78)[0]
        if not state & 1 or kind == 3:
            continue
        struct.pack_into("<I", record, 73, state & ~0x38)
        record[65:73] = bytes(8)
        record[77] = 0
        for start, length in ((32, 8), (60, 8), (252, 88), (468, 84)):
            record[KH + start: KH + start + length] = bytes(length)
        acc = bytearray(a ^ b for a, b in zip(acc, hashlib.sha256(record).digest()))
    return struct.unpack_from("<Q", acc)[0]


def image_of(rng, records, flags=1, gap=0, saved=0, extra=b""):
    header = bytearray(rng.getrandbits(8) for _ in range(HEADER))
    struct.pack_into("<QIQIIII", header, 0, SIGNATURE, 30, saved, flags, len(records), HEADER + gap, 0)
    struct.pack_into("<I", header, 584, gap)
    gap_bytes = bytes(rng.getrandbits(8) for _ in range(gap))
    return bytes(header) + gap_bytes + b"".join(records) + extra


def record_of(rng, state, kind, vol_flags=None, usb_id=None, kh=None):
    record = bytearray(rng.getrandbits(8) for _ in range(VOLUME))
    if vol_flags is not None:
        record[0] = vol_flags
    if usb_id is not None:
        record[17:49] = usb_id.ljust(32, b"\x00")[:32]
    struct.pack_into("<I", record, 73, state)
    struct.pack_into("<I", record, 78, kind)
    if kh is not None:
        record[KH:KH + len(kh)] = kh
    return bytes(record)


def cmd_paths():
    rng = random.Random(7)
    good = image_of(rng, [record_of(rng, 1, 1)])
    cases = [
        ("short", 87, good[:587]),
        ("exact", 0, image_of(rng, [])),
        ("signature", 0xE6280004, b"\x47" + good[1:]),
        ("revision", 0xE6280003, good[:8] + struct.pack("<I", 31) + good[12:]),
        ("offset", 87, good[:28] + struct.pack("<I", HEADER + 1) + good[32:]),
        ("flags", 87, good[:20] + struct.pack("<I", 2) + good[24:]),
        ("records past the end", 87, good[:-1]),
        ("count past the end", 87, good[:24] + struct.pack("<I", 2) + good[28:]),
        ("count wraps 32 bits", 87, good[:24] + struct.pack("<I", 0xFFFFFFFF) + good[28:]),
        ("gap", 0, image_of(rng, [record_of(rng, 1, 2)], gap=5)),
    ]
    for name, code, image in cases:
        print(name.replace(" ", "_"), code, image.hex())


def cmd_configs(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        records = []
        for _ in range(rng.randrange(0, 5)):
            records.append(record_of(rng, rng.getrandbits(32), rng.choice([0, 1, 2, 3, 4])))
        flags = 1 | (rng.getrandbits(31) << 1)
        image = image_of(rng, records, flags=flags, gap=rng.randrange(0, 9), saved=rng.getrandbits(64),
                         extra=bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 4))))
        ident = base32hex_id(current_id(image))
        print(image.hex(), struct.unpack_from("<Q", image, 12)[0], current_id(image),
              "RecoveryCode_" + ident + ".txt", "RecoveryFile_" + ident + ".deri")


def cmd_keyheader(seed, set_password, container_password, export_password):
    rng = random.Random(seed)
    kh_key = bytes(rng.getrandbits(8) for _ in range(32))
    dq = scalar(rng)
    q = point_bytes(ec.derive_private_key(dq, ec.SECP256R1()).public_key())
    t = scalar(rng).to_bytes(32, "big")
    d_user = scalar(rng)
    d_container = scalar(rng)
    kh = bytearray(rng.getrandbits(8) for _ in range(764))
    kh[32:40] = bytes(8)
    kh[68:132] = q
    kh[132:164] = t
    kh[164:252] = seal(kh_key, bytes(rng.getrandbits(8) for _ in range(64)), rng)
    kh[412:468] = seal(tweaked_key(d_container, q, t), kh_key, rng)
    kh[652:708] = seal(user_password_key(set_password), d_user.to_bytes(32, "big"), rng)
    kh[708:764] = seal(tweaked_key(d_user, q, t), kh_key, rng)
    sealed_container = seal(password_key(container_password), d_container.to_bytes(32, "big"), rng)
    mask = password_key(export_password)
    exported = bytes(a ^ b for a, b in zip(kh_key, mask))
    image = image_of(rng, [record_of(rng, 0, 1), record_of(rng, 1, 3), record_of(rng, 1, 1, kh=bytes(kh))])
    print(image.hex(), sealed_container.hex(), kh_key.hex(), exported.hex())


def cmd_container(block):
    version, scheme, count = struct.unpack_from("<III", block, 0)
    assert version == 1 and count > 0
    at = 12
    items = {}
    print(scheme, count)
    for _ in range(count):
        size, ident = struct.unpack_from("<II", block, at)
        data = block[at + 8:at + 8 + size]
        assert len(data) == size and ident not in items
        items[ident] = data
        print(ident, size, data.hex() if data else "-")
        at += 8 + size
    assert at == len(block), "the walk must end at the block's end"
    if 4 in items:
        key = public_from(items[4])
        for ident, covered in ((5, items.get(1, b"") + items.get(2, b"")), (6, items[4])):
            if ident not in items:
                continue
            sig = items[ident]
            der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
            try:
                key.verify(der, covered, ec.ECDSA(hashes.SHA256()))
                print("sig%d valid" % ident)
            except InvalidSignature:
                print("sig%d invalid" % ident)


def main(argv):
    command = argv[1]
    if command not in ("kdf", "paths", "configs", "base64", "pbkdf2"):
        _crypto()
    if command == "kdf":
        for i in range(2, len(argv), 3):
            print(kdf(unhex(argv[i]), unhex(argv[i + 1]), unhex(argv[i + 2])).hex())
    elif command == "cmac":
        for i in range(2, len(argv), 2):
            print(aes_cmac(unhex(argv[i]), unhex(argv[i + 1])).hex())
    elif command == "base64":
        for data in argv[2:]:
            print(base64.b64encode(unhex(data)).decode())
    elif command == "seal":
        print(seal(unhex(argv[2]), unhex(argv[3]), random.SystemRandom()).hex())
    elif command == "open":
        plain = open_blob(unhex(argv[2]), unhex(argv[3]))
        print("tag mismatch" if plain is None else plain.hex())
    elif command == "ecdh":
        print(tweaked_key(int.from_bytes(unhex(argv[2]), "big"), unhex(argv[3]), unhex(argv[4])).hex())
    elif command == "verify":
        sig = unhex(argv[4])
        der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
        from cryptography.hazmat.primitives.asymmetric.utils import Prehashed
        try:
            public_from(unhex(argv[2])).verify(der, unhex(argv[3]), ec.ECDSA(Prehashed(hashes.SHA256())))
            print("valid")
        except InvalidSignature:
            print("invalid")
    elif command == "pem":
        with open(argv[3], "wb") as f:
            f.write(public_from(unhex(argv[2])).public_bytes(serialization.Encoding.PEM,
                                                             serialization.PublicFormat.SubjectPublicKeyInfo))
    elif command == "container":
        cmd_container(unhex(argv[2]))
    elif command == "der":
        sig = unhex(argv[2])
        with open(argv[3], "wb") as f:
            f.write(encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")))
    elif command == "pbkdf2":
        for i in range(2, len(argv), 4):
            print(hashlib.pbkdf2_hmac("sha512", unhex(argv[i]), unhex(argv[i + 1]), int(argv[i + 2]),
                                      int(argv[i + 3])).hex())
    elif command == "paths":
        cmd_paths()
    elif command == "configs":
        cmd_configs(int(argv[2]), int(argv[3]))
    elif command == "keyheader":
        cmd_keyheader(int(argv[2]), unhex(argv[3]), unhex(argv[4]), unhex(argv[5]))
    else:
        sys.exit("unknown command " + command)


main(sys.argv)
