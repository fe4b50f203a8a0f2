#!/usr/bin/python3
"""A server side of the messaging runtime for the tests, on loopback TCP.

  messaging_peer.py LOG

Listens on 127.0.0.1, port 0, and prints the port on the first line of its
output; it ends when its standard input closes. Each connection carries
frames of the tests' own framing, both ways:

  u32 LE   length of what follows
  u8       kind: 1 a request of the agent, 2 a reply of this peer,
           3 a request this peer starts, 4 the agent's reply to it,
           5 this peer took that reply (no stream follows)
  u16 LE   command id
  36 bytes session GUID, ASCII
  36 bytes task GUID, ASCII
  ...      the CSP stream of the message

A request's CSP stream is read here (the envelope item "MessageEnvelope" as
UTF-16LE XML, one item per attachment) and recorded in LOG before anything
is answered, as a block of lines:

  request N
  command C
  session S
  task T
  header NAME VALUE     one per header, in order; an address as
                        Component.Class=..;Component.Type=..;...;Port.Name=..
  item NAME             one per item after the envelope
  body TEXT             the body, with backslash, CR and LF escaped
  end

Answers, by the request's action: "OpenSession" gets "OpenSession.Response",
"CloseSession" gets "CloseSession.Response" (an "OpenSession" whose body
says "Peer.Refuse" gets the exception below), "Peer.Drop" gets nothing and
the connection is closed; any other action gets an "Exception" message whose
body holds the named values of an invalid-operation error naming the action.

"Peer.Call" makes this peer start requests of its own: it answers
"Peer.Call.Response" and then sends, under the caller's session, one request
per line of the body, each line a set of KEY=VALUE fields split by ";":

  port=NAME          "vq:To" is the caller's From with this port name
  instance=ID        ... and this instance id (empty unless given)
  action=NAME        the request's action (default "Peer.Ask")
  taskid=TEXT        a "vq:TaskID" header (none unless given)
  session=ok|none|T  the caller's session (default), no "vq:SessionID", or T
  body=TEXT          the body

Each started request is logged as "started N task T messageid M", and the
agent's reply as a block like a request's, opened by "reply N" in place of
"request N"; then the peer confirms the reply (kind 5).
"""

import os
import socket
import struct
import sys
import threading
import uuid
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from csp_codec import HEADER, MAGIC  # noqa: E402

NS = 'http://schemas.velix.invalid/velix/messaging'
DT = 'urn:schemas-microsoft-com:datatypes'
FRAME = struct.Struct('<BH36s36s')
REQUEST, REPLY, PEER_REQUEST, AGENT_REPLY, TAKEN = 1, 2, 3, 4, 5
ENVELOPE_ITEM = 'MessageEnvelope'

log_lock = threading.Lock()
send_lock = threading.Lock()
counter = [0]


def csp_items(data):
    """(name, type, bytes) of each item of a CSP stream."""
    items = []
    at = 0
    while at < len(data):
        magic, _version, _reserved, options_length, name_length, data_type, length = HEADER.unpack_from(data, at)
        if magic != MAGIC:
            raise ValueError('wrong magic')
        at += HEADER.size + options_length
        name = data[at:at + name_length].decode('utf-16-le')
        at += name_length
        items.append((name, data_type, data[at:at + length]))
        at += length
    return items


def csp_stream(items):
    out = bytearray()
    for name, data_type, data in items:
        encoded = name.encode('utf-16-le')
        out += HEADER.pack(MAGIC, 1, 0, 0, len(encoded), data_type, len(data))
        out += encoded
        out += data
    return bytes(out)


def header_text(element):
    """A header's value as one line: text, or an address's attributes."""
    parts = []
    for child in element:
        tag = child.tag.split('}')[-1]
        for key, value in child.attrib.items():
            parts.append('%s.%s=%s' % (tag, key, value))
    if parts:
        return ';'.join(parts)
    return element.text or ''


def one_line(text):
    return text.replace('\\', '\\\\').replace('\r', '\\r').replace('\n', '\\n')


def parse_request(payload):
    items = csp_items(payload)
    envelope = next(data for name, _t, data in items if name == ENVELOPE_ITEM)
    root = ET.fromstring(envelope.decode('utf-16-le'))
    headers = []
    raw = {}
    for element in root.find('Header'):
        name = element.tag.split('}')[-1]
        qualified = 'vq:' + name if element.tag.startswith('{%s}' % NS) else name
        headers.append((qualified, header_text(element)))
        raw[qualified] = element
    body = root.find('Body')
    return {
        'headers': headers,
        'raw': raw,
        'body': (body.text or '') if body is not None else '',
        'items': [name for name, _t, _d in items if name != ENVELOPE_ITEM],
    }


def record(log_path, command, session, task, request, word='request'):
    with log_lock:
        counter[0] += 1
        lines = ['%s %d' % (word, counter[0]), 'command %d' % command, 'session %s' % session, 'task %s' % task]
        lines += ['header %s %s' % (name, one_line(value)) for name, value in request['headers']]
        lines += ['item %s' % name for name in request['items']]
        lines += ['body %s' % one_line(request['body']), 'end']
        with open(log_path, 'a', encoding='utf-8') as log:
            log.write('\n'.join(lines) + '\n')
            log.flush()
            os.fsync(log.fileno())


def text_header(name, value):
    return '<vq:%s xmlns:vq="%s" dt:dt="string">%s</vq:%s>' % (name, NS, escape(value), name)


def address_header(name, element):
    """The request's address element under another header name."""
    inner = ''.join(ET.tostring(child, encoding='unicode') for child in element)
    typeid = element.attrib.get('typeid', 'class velix::network::CEndpointAddress')
    return '<vq:%s xmlns:vq="%s" typeid="%s">%s</vq:%s>' % (name, NS, escape(typeid, {'"': '&quot;'}), inner, name)


def reply_envelope(request, action, body):
    headers = [text_header('Action', action), text_header('MessageId', str(uuid.uuid4()))]
    values = dict(request['headers'])
    if 'vq:MessageId' in values:
        headers.append(text_header('RelatesTo', values['vq:MessageId']))
    if 'vq:SessionID' in values:
        headers.append(text_header('SessionID', values['vq:SessionID']))
    raw = request['raw']
    if 'vq:From' in raw:
        headers.append(address_header('To', raw['vq:From']))
    if 'vq:To' in raw:
        headers.append(address_header('From', raw['vq:To']))
    return ('<Envelope xmlns:dt="%s" version="0"><Header>%s</Header><Body dt:dt="string">%s</Body></Envelope>'
            % (DT, ''.join(headers), escape(body)))


def exception_body(action):
    # The named values of the framework's invalid-operation error, in its order.
    values = [('TypeName', 'string', 'InvalidOperationException'),
              ('Text', 'string', 'The peer does not serve this action.'),
              ('InvalidOperationName', 'string', action),
              ('SourceFunction', 'string', 'messaging_peer.answer'),
              ('SourceLine', 'int', '1')]
    inner = ''.join('<%s dt:dt="%s">%s</%s>' % (name, kind, escape(value), name) for name, kind, value in values)
    return '<Exception xmlns:dt="%s">%s</Exception>' % (DT, inner)


def log_line(log_path, line):
    with log_lock:
        with open(log_path, 'a', encoding='utf-8') as log:
            log.write(line + '\n')
            log.flush()
            os.fsync(log.fileno())


def ported_address(name, element, port, instance):
    """The address element under another name, with another logical port."""
    parts = []
    ported = False
    for child in element:
        child = ET.fromstring(ET.tostring(child, encoding='unicode'))
        if child.tag.split('}')[-1] == 'Port':
            child.attrib['Name'] = port
            child.attrib['InstanceID'] = instance
            ported = True
        parts.append(ET.tostring(child, encoding='unicode'))
    # An address without a port of its own (the default one) gets the port.
    if not ported and port:
        parts.append('<Port Name="%s" InstanceID="%s"/>' % (escape(port, {'"': '&quot;'}),
                                                            escape(instance, {'"': '&quot;'})))
    typeid = element.attrib.get('typeid', 'class velix::network::CEndpointAddress')
    return '<vq:%s xmlns:vq="%s" typeid="%s">%s</vq:%s>' % (name, NS, escape(typeid, {'"': '&quot;'}),
                                                           ''.join(parts), name)


def started_requests(request, session):
    """(task, message id, envelope) of each request a "Peer.Call" asks for."""
    values = dict(request['headers'])
    raw = request['raw']
    started = []
    for line in request['body'].splitlines():
        if not line.strip():
            continue
        fields = dict(field.split('=', 1) for field in line.split(';') if '=' in field)
        task, message_id = str(uuid.uuid4()), str(uuid.uuid4())
        headers = [text_header('Action', fields.get('action', 'Peer.Ask')), text_header('MessageId', message_id)]
        mode = fields.get('session', 'ok')
        if mode == 'ok':
            headers.append(text_header('SessionID', values.get('vq:SessionID', session)))
        elif mode != 'none':
            headers.append(text_header('SessionID', mode))
        if 'taskid' in fields:
            headers.append(text_header('TaskID', fields['taskid']))
        if 'vq:From' in raw:
            headers.append(ported_address('To', raw['vq:From'], fields.get('port', ''), fields.get('instance', '')))
        if 'vq:To' in raw:
            headers.append(address_header('From', raw['vq:To']))
        envelope = ('<Envelope xmlns:dt="%s" version="0"><Header>%s</Header><Body dt:dt="string">%s</Body>'
                    '</Envelope>' % (DT, ''.join(headers), escape(fields.get('body', ''))))
        started.append((task, message_id, envelope))
    return started


def answer(request):
    """(action, body) of the reply, or None to drop the connection."""
    action = dict(request['headers']).get('vq:Action', '')
    if action == 'OpenSession' and 'Peer.Refuse' in request['body']:
        return 'Exception', exception_body(action)
    if action == 'OpenSession':
        return ('OpenSession.Response',
                '<OpenSession.Response xmlns:dt="%s"><Privilege dt:dt="ui4">7</Privilege></OpenSession.Response>' % DT)
    if action == 'CloseSession':
        return 'CloseSession.Response', ''
    if action == 'Peer.Drop':
        return None
    if action == 'Peer.Call':
        return 'Peer.Call.Response', ''
    return 'Exception', exception_body(action)


def read_exact(conn, count):
    data = bytearray()
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def serve(conn, log_path):
    try:
        exchange(conn, log_path)
    except OSError:
        # The agent's side went first: a test dropping the connection.
        pass
    finally:
        conn.close()


def exchange(conn, log_path):
    while True:
        head = read_exact(conn, 4)
        if head is None:
            return
        (length,) = struct.unpack('<I', head)
        frame = read_exact(conn, length)
        if frame is None or length < FRAME.size:
            return
        kind, command, session, task = FRAME.unpack_from(frame)
        if kind not in (REQUEST, AGENT_REPLY):
            return
        session, task = session.decode('ascii'), task.decode('ascii')
        request = parse_request(frame[FRAME.size:])
        if kind == AGENT_REPLY:
            record(log_path, command, session, task, request, 'reply')
            send_frame(conn, TAKEN, command, session, task, b'')
            continue
        record(log_path, command, session, task, request)
        reply = answer(request)
        if reply is None:
            conn.shutdown(socket.SHUT_RDWR)
            return
        envelope = reply_envelope(request, reply[0], reply[1]).encode('utf-16-le')
        send_frame(conn, REPLY, command, session, task, csp_stream([(ENVELOPE_ITEM, 1, envelope)]))
        if reply[0] == 'Peer.Call.Response':
            for started, message_id, text in started_requests(request, session):
                log_line(log_path, 'started %d task %s messageid %s' % (counter[0], started, message_id))
                payload = csp_stream([(ENVELOPE_ITEM, 1, text.encode('utf-16-le'))])
                send_frame(conn, PEER_REQUEST, 15, session, started, payload)


def send_frame(conn, kind, command, session, task, payload):
    out = FRAME.pack(kind, command, session.encode('ascii'), task.encode('ascii')) + payload
    with send_lock:
        conn.sendall(struct.pack('<I', len(out)) + out)


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 1
    log_path = argv[0]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, log_path), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    sys.stdin.read()
    listener.close()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
