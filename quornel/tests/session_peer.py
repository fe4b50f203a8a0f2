#!/usr/bin/python3
"""The messaging peer with OpenSession and CloseSession answers a test scripts.

  session_peer.py LOG

As messaging_peer.py, except that an "OpenSession" request whose
KnownCryptoKey text is "Peer.Script:" followed by a JSON object is answered
as that object says:

  {"open": ACTION, "body": TEXT, "close": ACTION}

"open" and "body" give the reply to the OpenSession request (an action of
"Exception" with no body gets the peer's exception body); "close", when given,
is the action of the answer to that session's later "CloseSession".
"""

import json
import os
import sys
import threading
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import messaging_peer  # noqa: E402

PREFIX = 'Peer.Script:'
scripts = {}
scripts_lock = threading.Lock()
plain_answer = messaging_peer.answer


def script_of(request):
    try:
        root = ET.fromstring(request['body'])
    except ET.ParseError:
        return None
    known = root.find('KnownCryptoKey')
    if known is None or not (known.text or '').startswith(PREFIX):
        return None
    return json.loads(known.text[len(PREFIX):])


def answer(request):
    headers = dict(request['headers'])
    action = headers.get('vq:Action', '')
    session = headers.get('vq:SessionID', '')
    if action == 'OpenSession':
        script = script_of(request)
        if script is not None:
            with scripts_lock:
                scripts[session] = script
            reply = script.get('open', 'OpenSession.Response')
            if reply == 'Exception' and 'body' not in script:
                return 'Exception', messaging_peer.exception_body(action)
            return reply, script.get('body', '')
    if action == 'CloseSession':
        with scripts_lock:
            script = scripts.get(session)
        if script is not None and 'close' in script:
            return script['close'], ''
    return plain_answer(request)


if __name__ == '__main__':
    messaging_peer.answer = answer
    sys.exit(messaging_peer.main(sys.argv[1:]))
