#!/usr/bin/python3
"""Test certificates: make_certs.py DIR.

ca.pem (a private CA), good.pem/good.key (made out by the CA for "server"),
other.pem/other.key (self-signed for "server", another key), expired.pem/
expired.key (self-signed, validity over a year ago); each also as .der.
"""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

out = sys.argv[1]
now = datetime.datetime.utcnow()


def key():
    # Elliptic keys: made in no time, so every test program makes its own.
    return ec.generate_private_key(ec.SECP256R1())


def name(cn, org):
    return x509.Name([x509.NameAttribute(NameOID.COUNTRY_NAME, "DE"),
                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, org),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make(subject_key, subject, issuer_key, issuer, serial, start, end, ca=False):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(subject_key.public_key()).serial_number(serial)
         .not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if not ca:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName("server")]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def save(stem, cert, k):
    with open(os.path.join(out, stem + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(out, stem + ".der"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.DER))
    with open(os.path.join(out, stem + ".key"), "wb") as f:
        f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                serialization.NoEncryption()))


day = datetime.timedelta(days=1)
ca_key = key()
ca_name = name("Velix Test CA", "Velix, Test")
ca = make(ca_key, ca_name, ca_key, ca_name, 1, now - day, now + 30 * day, ca=True)
save("ca", ca, ca_key)
good_key = key()
# A serial whose top bit is set: its DER content has a leading zero byte.
save("good", make(good_key, name("server", "Velix"), ca_key, ca_name, 0x8A0B0C0D0E, now - day, now + 30 * day),
     good_key)
other_key = key()
other_name = name("server", "Velix")
save("other", make(other_key, other_name, other_key, other_name, 0x8A0B0C0D0E, now - day, now + 30 * day),
     other_key)
expired_key = key()
save("expired", make(expired_key, other_name, expired_key, other_name, 7, now - 400 * day, now - 365 * day),
     expired_key)
