#!/usr/bin/env python3
"""The server certificate published on a whole server, as an installer would.

  publish_on_full_server.py --bin BUILD_BIN_DIR

scripts/full-server starts a server below a fresh folder (its
"ServerConfig.xml" names its private slapd, the registry value
"VelixServerInstallDir" its install folder). The product site's IIS
configuration binds the server's HTTPS port. Then:
  - `vossik-cert generate --mode 3` binds a new certificate and leaves it as
    "ServerCertificate" of this server's object, byte for byte what
    `vossik-cert find` reports bound (ldapsearch as the directory's
    administrator);
  - a rebind (`generate --mode 1`) leaves the directory as it was, and
    `vossik-cert sync` publishes the new certificate.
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
            text = source.read().replace('bindingInformation="*:443:"',
                                         'bindingInformation="*:%s:"' % found["PORT"], 1)
        with open(config, "w") as target:
            target.write(text)

        def check(what, condition, detail=""):
            if not condition:
                failures.append(what + (": " + detail if detail else ""))

        code, out, err = run([tool, "generate", "--mode", "3", "--days", "30"], env)
        check("generate --mode 3", code == 0 and out == "status 0x0\n", out + err)
        first = bound_sha1(tool, env)
        published = stored(root, found, found["COMPUTER_SID"])
        check("mode 3 publishes the bound certificate",
              hashlib.sha1(published).hexdigest().upper() == first, published.hex())

        code, out, err = run([tool, "generate", "--mode", "1", "--days", "30"], env)
        check("generate --mode 1", code == 0, out + err)
        second = bound_sha1(tool, env)
        check("a rebind binds another certificate", second != first)
        check("a binding alone leaves the directory",
              stored(root, found, found["COMPUTER_SID"]) == published)
        code, out, err = run([tool, "sync"], env)
        check("sync", code == 0 and out == "status 0x0\n", out + err)
        check("sync publishes the new binding",
              hashlib.sha1(stored(root, found, found["COMPUTER_SID"])).hexdigest().upper() == second)
    finally:
        run([FULL_SERVER, "stop", root])
    for failure in failures:
        print("FAILED: " + failure)
    print("ok" if not failures else "%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
