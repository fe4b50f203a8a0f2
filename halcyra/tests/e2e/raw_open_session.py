#!/usr/bin/env python3
"""A console's OpenSession written from the wire layout alone, sent with curl.

  raw_open_session.py URL SERVER_NAME CONSOLE_SID WORK_DIR

Builds the envelope (UTF-16LE XML in a CSP item "MessageEnvelope"), wraps it
in one REQUEST packet of command 16 (74-byte header, packed little-endian,
GUIDs in Windows layout), posts it with curl as a client of the packet
protocol does, and checks the answer: status 200 with the protocol's
headers, one whole ZEMP packet of version 2, type 5, the sent session and
task ids, command 16, whose envelope's action is "OpenSession.Response"
with a "Privilege". Prints "privilege N" and exits 0, or says what differs
and exits 1.
"""

import datetime
import os
import struct
import subprocess
import sys
import uuid
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

HEADER = struct.Struct('<4sHHQ16s16sHHHQIQ')
assert HEADER.size == 74
CSP = struct.Struct('<4sHHHHIQ')
assert CSP.size == 24
NS = 'http://schemas.velix.invalid/velix/messaging'
DT = 'urn:schemas-microsoft-com:datatypes'
EPOCH_1601 = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
OPEN_SESSION = 16
ANSWER = 5


def filetime():
    delta = datetime.datetime.now(datetime.timezone.utc) - EPOCH_1601
    return (delta.days * 86400 + delta.seconds) * 10_000_000 + delta.microseconds * 10


def text_header(name, value):
    return '<vq:%s xmlns:vq="%s" dt:dt="string">%s</vq:%s>' % (name, NS, escape(value), name)


def attributes(pairs):
    # Empty values are left out, as the system's writer does.
    return ''.join(' %s=%s' % (name, quoteattr(value)) for name, value in pairs if value)


def address_header(name, klass, kind, host, ident, port):
    component = attributes([('Class', klass), ('Type', kind), ('Name', host), ('ID', ident)])
    port_element = '<Port%s/>' % attributes([('Name', port)]) if port else ''
    return ('<vq:%s xmlns:vq="%s" typeid="class velix::network::CEndpointAddress"><Component%s/>%s</vq:%s>'
            % (name, NS, component, port_element, name))


def envelope(session, server, console_sid):
    body = ('<OpenSession><DistributiveVersion version="524296" build="1041432576"/>'
            '<CreateSessionKey>false</CreateSessionKey></OpenSession>')
    headers = [
        text_header('Action', 'OpenSession'),
        text_header('MessageId', str(uuid.uuid4())),
        text_header('SessionID', str(session)),
        address_header('From', 'Console', 'TamselAdministration', 'e2e-console.local', console_sid, ''),
        address_header('To', 'Server', 'Vantorel', server, '', 'Halcyra'),
    ]
    return ('<Envelope xmlns:dt="%s" version="0"><Header>%s</Header><Body dt:dt="string">%s</Body></Envelope>'
            % (DT, ''.join(headers), escape(body)))


def csp_item(name, data_type, data):
    encoded = name.encode('utf-16-le')
    return CSP.pack(b'FCSP', 1, 0, 0, len(encoded), data_type, len(data)) + encoded + data


def csp_items(data):
    items, at = [], 0
    while at < len(data):
        magic, _v, _r, options, name_length, data_type, length = CSP.unpack_from(data, at)
        if magic != b'FCSP':
            raise ValueError('not a CSP stream')
        at += CSP.size + options
        name = data[at:at + name_length].decode('utf-16-le')
        at += name_length
        items.append((name, data_type, data[at:at + length]))
        at += length
    return items


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    url, server, console_sid, work = argv[1:]
    session, task = uuid.uuid4(), uuid.uuid4()
    payload = csp_item('MessageEnvelope', 1, envelope(session, server, console_sid).encode('utf-16-le'))
    packet = HEADER.pack(b'ZEMP', 2, 74, filetime(), session.bytes_le, task.bytes_le,
                         0, OPEN_SESSION, 5, len(payload), len(payload), 0) + payload
    frame = os.path.join(work, 'frame.bin')
    answer = os.path.join(work, 'answer.bin')
    headers = os.path.join(work, 'answer.headers')
    with open(frame, 'wb') as f:
        f.write(packet)
    result = subprocess.run(['curl', '-k', '--http1.1', '-s', '-S', '--max-time', '60', '-H', 'Content-Type:',
                             '-H', 'Expect:', '--data-binary', '@' + frame, '-D', headers, '-o', answer,
                             '-w', '%{http_code}', url], capture_output=True, text=True)
    if result.returncode != 0 or result.stdout != '200':
        fail('curl: status %s, %s' % (result.stdout, result.stderr.strip()))
    with open(headers, 'rb') as f:
        lines = [line.strip() for line in f.read().decode('latin-1').split('\n')]
    for wanted in ('Pragma: no-cache', 'Expires: 0', 'Cache-Control: no-cache', 'Content-type: text/plain'):
        if wanted not in lines:
            fail('no header line %r in %r' % (wanted, lines))
    with open(answer, 'rb') as f:
        data = f.read()
    if len(data) < HEADER.size:
        fail('answer of %d bytes' % len(data))
    (magic, version, size, _label, got_session, got_task, kind, command, _data, full, length,
     offset) = HEADER.unpack(data[:HEADER.size])
    body = data[HEADER.size:]
    checks = [(magic, b'ZEMP', 'magic'), (version, 2, 'version'), (size, 74, 'header size'), (kind, ANSWER, 'type'),
              (uuid.UUID(bytes_le=got_session), session, 'session'), (uuid.UUID(bytes_le=got_task), task, 'task'),
              (command, OPEN_SESSION, 'command'), (offset, 0, 'offset'), (length, len(body), 'frame length'),
              (full, len(body), 'full length')]
    for got, wanted, what in checks:
        if got != wanted:
            fail('%s: %r, not %r' % (what, got, wanted))
    items = csp_items(body)
    if not items or items[0][0] != 'MessageEnvelope':
        fail('no envelope item first: %r' % [name for name, _t, _d in items])
    root = ET.fromstring(items[0][2].decode('utf-16-le'))
    action = root.find('Header/{%s}Action' % NS)
    if action is None or action.text != 'OpenSession.Response':
        fail('action %r' % (None if action is None else action.text))
    reply = ET.fromstring(root.find('Body').text or '<none/>')
    privilege = reply.find('Privilege')
    if reply.tag != 'OpenSession.Response' or privilege is None or not (privilege.text or '').isdigit():
        fail('body %r' % root.find('Body').text)
    print('privilege %s' % privilege.text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
