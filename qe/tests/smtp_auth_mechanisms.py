"""CRAM-MD5 (RFC 2195) and DIGEST-MD5 (RFC 2831) for the test mail server.

The checks use nothing but Python's hmac and hashlib, so what our client
computes is compared with code we did not write. The pure functions work
without aiosmtpd; AuthMechanisms is mixed into an aiosmtpd handler:

    class Handler(AuthMechanisms):
        async def handle_DATA(self, server, session, envelope): ...

    handler = Handler(users={b"user": b"secret"}, realm=b"example.test")
    SMTP(handler, auth_require_tls=False, authenticator=handler.authenticator)

The handler's auth_ methods add the two mechanisms beside aiosmtpd's own
LOGIN and PLAIN, which handler.authenticator checks against the same users.
"""

import base64
import hashlib
import hmac
import os
import re


def cram_md5_digest(password, challenge):
    """The hexadecimal HMAC-MD5 of the challenge keyed by the password
    (hmac itself replaces a key above 64 bytes by its MD5 digest)."""
    return hmac.new(password, challenge, hashlib.md5).hexdigest()


def check_cram_md5(users, challenge, answer):
    """The login when the answer "login digest" is right, else None."""
    login, _, digest = answer.rpartition(b" ")
    password = users.get(login)
    if password is None:
        return None
    expected = cram_md5_digest(password, challenge).encode()
    return login if hmac.compare_digest(expected, digest) else None


_DIRECTIVE = re.compile(rb'\s*([A-Za-z0-9-]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^,\s]*)\s*(?:,|$)')


def parse_directives(text):
    """The name=value directives of a DIGEST-MD5 text, quotes removed;
    raises ValueError when the text is not such a list."""
    values = {}
    position = 0
    text = text.strip()
    while position < len(text):
        match = _DIRECTIVE.match(text, position)
        if not match or match.end() == position:
            raise ValueError("malformed directives: %r" % text)
        value = match.group(2)
        if value.startswith(b'"'):
            value = re.sub(rb"\\(.)", rb"\1", value[1:-1])
        name = match.group(1).decode("ascii").lower()
        if name in values:
            raise ValueError("directive given twice: %s" % name)
        values[name] = value
        position = match.end()
    return values


def _h(data):
    return hashlib.md5(data).digest()


def _hex(data):
    return hashlib.md5(data).hexdigest().encode()


def digest_md5_value(login, realm, password, nonce, cnonce, nc, qop, digest_uri, method):
    """RFC 2831's response value: method b"AUTHENTICATE" for the client's
    response, b"" for the server's rspauth."""
    a1 = _h(login + b":" + realm + b":" + password) + b":" + nonce + b":" + cnonce
    a2 = method + b":" + digest_uri
    return _hex(_hex(a1) + b":" + nonce + b":" + nc + b":" + cnonce + b":" + qop + b":" + _hex(a2))


def digest_md5_challenge(nonce, realm=None, charset=True):
    """The server's first challenge."""
    parts = []
    if realm is not None:
        parts.append(b'realm="' + realm + b'"')
    parts.append(b'nonce="' + nonce + b'"')
    parts.append(b'qop="auth"')
    if charset:
        parts.append(b"charset=utf-8")
    parts.append(b"algorithm=md5-sess")
    return b",".join(parts)


def check_digest_md5(users, response, nonce, realm, digest_uri):
    """(login, rspauth) when the client's response is right, else None.
    realm is the one the challenge named (None when it named none)."""
    values = parse_directives(response)
    login = values.get("username")
    password = users.get(login)
    if password is None:
        return None
    if values.get("realm", b"") != (realm or b""):
        return None
    if values.get("nonce") != nonce or values.get("nc") != b"00000001":
        return None
    if values.get("qop", b"auth") != b"auth" or values.get("digest-uri") != digest_uri:
        return None
    cnonce = values.get("cnonce")
    if not cnonce:
        return None
    common = (login, realm or b"", password, nonce, cnonce, b"00000001", b"auth", digest_uri)
    expected = digest_md5_value(*common, method=b"AUTHENTICATE")
    if not hmac.compare_digest(expected, values.get("response", b"")):
        return None
    return login, digest_md5_value(*common, method=b"")


class AuthMechanisms:
    """CRAM-MD5 and DIGEST-MD5 handlers for aiosmtpd, and the authenticator
    of its built-in LOGIN and PLAIN, over one table of users.

    realm and charset shape the DIGEST-MD5 challenge; bad_rspauth makes the
    server send a wrong proof; seen records, per mechanism, what each client
    sent (cnonce values of DIGEST-MD5 among it)."""

    def __init__(self, users, realm=b"velix.test", charset=True, bad_rspauth=False):
        self.users = dict(users)
        self.realm = realm
        self.charset = charset
        self.bad_rspauth = bad_rspauth
        self.seen = []

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        from aiosmtpd.smtp import AuthResult

        password = self.users.get(auth_data.login)
        ok = password is not None and hmac.compare_digest(password, auth_data.password)
        self.seen.append((mechanism, auth_data.login))
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    async def auth_CRAM__MD5(self, server, args):
        from aiosmtpd.smtp import AuthResult, LoginPassword, MISSING

        challenge = b"<%s.%d@velix.test>" % (os.urandom(8).hex().encode(), os.getpid())
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        login = check_cram_md5(self.users, challenge, answer)
        self.seen.append(("CRAM-MD5", answer))
        if login is None:
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=LoginPassword(login, b""))

    async def auth_DIGEST__MD5(self, server, args):
        from aiosmtpd.smtp import AuthResult, LoginPassword, MISSING

        nonce = base64.b64encode(os.urandom(12))
        answer = await server.challenge_auth(digest_md5_challenge(nonce, self.realm, self.charset))
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        self.seen.append(("DIGEST-MD5", answer))
        host = server.transport.get_extra_info("sockname")[0]
        try:
            checked = check_digest_md5(self.users, answer, nonce, self.realm, b"smtp/" + host.encode())
        except ValueError:
            checked = None
        if checked is None:
            return AuthResult(success=False, handled=False)
        login, rspauth = checked
        if self.bad_rspauth:
            rspauth = rspauth[::-1]
        final = await server.challenge_auth(b"rspauth=" + rspauth)
        if final is MISSING or final != b"":
            return AuthResult(success=False, handled=True)
        return AuthResult(success=True, auth_data=LoginPassword(login, b""))
