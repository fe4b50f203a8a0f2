"""A mail server on loopback for the mail client's tests, over aiosmtpd.

    smtp_server.py OUT [--mechanisms LOGIN,PLAIN] [--user LOGIN:PASSWORD]
                       [--tls CERT KEY] [--auth-required]

Prints "PORT <n>" once it listens on 127.0.0.1, then serves until it is
ended. Every message is stored as OUT/<n>.eml (the bytes of the message as
the client sent them, transparency periods removed) and OUT/<n>.json (the
envelope, the login the session authenticated with, whether it ran over TLS
and the client's port, which tells connections apart).

The mechanisms offered come from MECHANISMS: aiosmtpd's own LOGIN and PLAIN,
and whatever a module of mechanisms beside this script adds (a mixin with
auth_<NAME> methods and an authenticator for LOGIN and PLAIN).
"""

import argparse
import asyncio
import json
import logging
import os
import ssl
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiosmtpd.smtp import SMTP, AuthResult  # noqa: E402

try:
    from smtp_auth_mechanisms import AuthMechanisms  # noqa: E402
except ImportError:
    AuthMechanisms = None

# Every mechanism the server can offer; those not asked for are left out.
MECHANISMS = ["LOGIN", "PLAIN"]
if AuthMechanisms is not None:
    MECHANISMS += ["CRAM-MD5", "DIGEST-MD5"]


class PlainUsers:
    """The authenticator of aiosmtpd's LOGIN and PLAIN over a table of users."""

    def __init__(self, users):
        self.users = dict(users)

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        ok = self.users.get(auth_data.login) == auth_data.password
        return AuthResult(success=ok, handled=False, auth_data=auth_data)


def make_handler(users, out):
    base = AuthMechanisms if AuthMechanisms is not None else PlainUsers

    class Handler(base):
        count = 0

        async def handle_DATA(self, server, session, envelope):
            Handler.count += 1
            stem = os.path.join(out, str(Handler.count))
            with open(stem + ".eml", "wb") as f:
                f.write(envelope.original_content)
            login = session.auth_data.login.decode() if session.auth_data is not None else None
            record = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "login": login,
                "tls": session.ssl is not None,
                "peer_port": session.peer[1],
            }
            with open(stem + ".json", "w") as f:
                json.dump(record, f)
            return "250 OK"

    return Handler(users)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--mechanisms", default="LOGIN,PLAIN")
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--auth-required", action="store_true")
    args = parser.parse_args()
    # The tests choose to require AUTH without TLS at times; aiosmtpd's
    # warnings about that and its own deprecations are no news to them.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)

    users = {}
    for entry in args.user:
        login, _, password = entry.partition(":")
        users[login.encode()] = password.encode()
    wanted = [m.strip().upper() for m in args.mechanisms.split(",") if m.strip()]
    unknown = [m for m in wanted if m not in MECHANISMS]
    if unknown:
        sys.exit("unknown mechanisms: %s" % ",".join(unknown))
    handler = make_handler(users, args.out)
    context = None
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls[0], args.tls[1])

    def factory():
        return SMTP(
            handler,
            decode_data=False,
            tls_context=context,
            # Without TLS the tests choose what is offered; with it, AUTH
            # waits for STARTTLS as a real server's would.
            auth_require_tls=context is not None,
            auth_required=args.auth_required,
            authenticator=handler.authenticator,
            auth_exclude_mechanism=[m for m in MECHANISMS if m not in wanted],
            hostname="mail.velix.test",
        )

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
