#!/usr/bin/env python3
"""The server certificate published on a whole server, as an installer would.

  publish_on_full_server.py --bin BUILD_BIN_DIR

scripts/full-server starts a server below a fresh folder (its
"ServerConfig.xml" names its private slapd, the registry value
"VelixServerInstallDir" its install folder). The product site "VantorelSite"
of the IIS configuration gets the server's HTTPS port as its https binding
(another site keeps one on 443). Then:
  - `vossik-cert generate --mode 3` binds a new certificate and leaves it as
    "ServerCertificate" of this server's object (ldapsearch as the
    directory's administrator), byte for byte the certificate the server's
    front serves to `openssl s_client`;
  - a rebind (`generate --mode 1`) is served to the next connection and
    leaves the directory as it was, and `vossik-cert sync` publishes the new
    certificate.
"""

import argparse
import base64
import hashlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
FULL_SERVER = os.path.join(REPO, "scripts", "full-server")
IIS_CONFIG = os.path.join(REPO, "outside", "iis", "tests", "applicationHost.config")


def fields(text):
    out = {}
    for line in text.splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            out.setdefault(key, value)
    return out


def run(command, env=None):
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def stored(root, found, sid):
    """The directory's "ServerCertificate" of the server, as bytes."""
    ldap = os.path.join(root, "ldap")
    code, out, err = run(["ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-x", "-H", found["LDAPI"],
                          "-D", "cn=admin,cn=fixture", "-y", os.path.join(ldap, "admin.pw"),
                          "-b", "dc=Vantorel-GC", "(&(objectClass=yrkServer)(cn=%s))" % sid,
                          "yrkServerCertificate"])
    if code != 0:
        raise AssertionError("ldapsearch failed: " + err)
    for line in out.splitlines():
        if line.startswith("yrkServerCertificate:: "):
            return base64.b64decode(line.split(":: ", 1)[1])
    return b""


def served(port):
    """The DER certificate the front presents to a new connection."""
    done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%s" % port],
                          input="", capture_output=True, text=True, timeout=60)
    text = done.stdout
    begin, end = "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"
    if begin not in text:
        raise AssertionError("s_client saw no certificate: " + done.stderr)
    pem = text[text.index(begin):text.index(end) + len(end)] + "\n"
    der = subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem.encode(),
                         capture_output=True, timeout=60)
    if der.returncode != 0:
        raise AssertionError("openssl x509 failed: " + der.stderr.decode(errors="replace"))
    return der.stdout


def product_site(text, port):
    """The configuration with the product site's first https binding on port."""
    site = text.index('<site name="VantorelSite"')
    binding = 'bindingInformation="*:443:"'
    at = text.index(binding, site)
    return text[:at] + 'bindingInformation="*:%s:"' % port + text[at + len(binding):]


def bound_sha1(tool, env):
    code, out, err = run([tool, "find"], env)
    if code != 0:
        raise AssertionError("find failed: " + out + err)
    return next(line.split()[1] for line in out.splitlines() if line.startswith("sha1 "))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    tool = os.path.join(args.bin, "vossik-cert")
    root = tempfile.mkdtemp(prefix="vossik-fs.")
    failures = []
    try:
        code, out, err = run([FULL_SERVER, "start", root, "--bin", args.bin])
        if code != 0:
            print("full-server did not start:\n" + out + err)
            return 1
        found = fields(out)
        env = dict(os.environ, VELIX_ROOT=os.path.join(root, "machine"))
        config = os.path.join(root, "machine", "c", "Windows", "System32", "inetsrv", "config",
                              "applicationHost.config")
        os.makedirs(os.path.dirname(config), exist_ok=True)
        with open(IIS_CONFIG) as source:
            text = product_site(source.read(), found["PORT"])
        with open(config, "w") as target:
            target.write(text)

        def check(what, condition, detail=""):
            if not condition:
                failures.append(what + (": " + detail if detail else ""))

        code, out, err = run([tool, "generate", "--mode", "3", "--days", "30"], env)
        check("generate --mode 3", code == 0 and out == "status 0x0\n", out + err)
        first = bound_sha1(tool, env)
        published = stored(root, found, found["COMPUTER_SID"])
        served_first = served(found["PORT"])
        check("mode 3 publishes the certificate the front serves", published == served_first,
              "stored %s, served %s" % (hashlib.sha1(published).hexdigest(), hashlib.sha1(served_first).hexdigest()))
        check("the front serves the bound certificate",
              hashlib.sha1(served_first).hexdigest().upper() == first)

        code, out, err = run([tool, "generate", "--mode", "1", "--days", "30"], env)
        check("generate --mode 1", code == 0, out + err)
        second = bound_sha1(tool, env)
        check("a rebind binds another certificate", second != first)
        served_second = served(found["PORT"])
        check("a new connection is served the rebound certificate",
              hashlib.sha1(served_second).hexdigest().upper() == second)
        check("a binding alone leaves the directory",
              stored(root, found, found["COMPUTER_SID"]) == published)
        code, out, err = run([tool, "sync"], env)
        check("sync", code == 0 and out == "status 0x0\n", out + err)
        check("sync publishes the certificate the front serves",
              stored(root, found, found["COMPUTER_SID"]) == served_second)
    finally:
        run([FULL_SERVER, "stop", root])
    for failure in failures:
        print("FAILED: " + failure)
    print("ok" if not failures else "%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
