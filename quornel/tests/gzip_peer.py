#!/usr/bin/python3
"""The messaging peer of messaging_peer.py with gzip-compressed attachments.

  gzip_peer.py LOG

Frames, recording and answers as in messaging_peer.py, with one action more:
"Peer.Gzip". Each attachment item of such a request is gunzipped by Python's
gzip module and written beside LOG as "item-N" (N counts the items from 1
over the peer's life), and the request is answered by "Peer.Gzip.Response"
carrying every item back, gzip-compressed by Python at level 6, as a file
item of the same name. The reply's "vq:Compression" reads "true" unless the
request's body holds "Peer.NoHeader". An item that does not start as gzip
does is sent back unchanged as a memory item; one that starts so but does
not decode gets an "Exception" reply.
"""

import gzip
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import messaging_peer as mp  # noqa: E402

MEMORY_ITEM, FILE_ITEM = 2, 3
items_lock = threading.Lock()
item_counter = [0]


def gzip_reply(log_path, request, items):
    """(envelope text, reply items) of a Peer.Gzip request."""
    attachments = [(name, data) for name, _t, data in items if name != mp.ENVELOPE_ITEM]
    folder = os.path.dirname(log_path)
    reply_items = []
    for name, data in attachments:
        if data[:2] != b'\x1f\x8b':
            reply_items.append((name, MEMORY_ITEM, data))
            continue
        try:
            plain = gzip.decompress(data)
        except (OSError, EOFError):
            return mp.reply_envelope(request, 'Exception', mp.exception_body('Peer.Gzip')), []
        with items_lock:
            item_counter[0] += 1
            with open(os.path.join(folder, 'item-%d' % item_counter[0]), 'wb') as out:
                out.write(plain)
        reply_items.append((name, FILE_ITEM, gzip.compress(plain, 6)))
    envelope = mp.reply_envelope(request, 'Peer.Gzip.Response', '')
    if 'Peer.NoHeader' not in request['body']:
        envelope = envelope.replace('</Header>', mp.text_header('Compression', 'true') + '</Header>', 1)
    return envelope, reply_items


def exchange(conn, log_path):
    while True:
        head = mp.read_exact(conn, 4)
        if head is None:
            return
        (length,) = struct.unpack('<I', head)
        frame = mp.read_exact(conn, length)
        if frame is None or length < mp.FRAME.size:
            return
        kind, command, session, task = mp.FRAME.unpack_from(frame)
        if kind != mp.REQUEST:
            return
        session, task = session.decode('ascii'), task.decode('ascii')
        payload = frame[mp.FRAME.size:]
        request = mp.parse_request(payload)
        mp.record(log_path, command, session, task, request)
        if dict(request['headers']).get('vq:Action', '') == 'Peer.Gzip':
            envelope, extra = gzip_reply(log_path, request, mp.csp_items(payload))
        else:
            reply = mp.answer(request)
            if reply is None:
                conn.shutdown(socket.SHUT_RDWR)
                return
            envelope, extra = mp.reply_envelope(request, reply[0], reply[1]), []
        items = [(mp.ENVELOPE_ITEM, 1, envelope.encode('utf-16-le'))] + extra
        out = mp.FRAME.pack(mp.REPLY, command, session.encode('ascii'), task.encode('ascii')) + mp.csp_stream(items)
        conn.sendall(struct.pack('<I', len(out)) + out)


if __name__ == '__main__':
    mp.exchange = exchange
    sys.exit(mp.main(sys.argv[1:]))
