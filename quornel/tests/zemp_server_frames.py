#!/usr/bin/env python3
"""The client's side of an exchange with the packet server, built from the
wire layout alone, and the answers the server must give, byte for byte.

  zemp_server_frames.py client DIR   the packets a client posts
  zemp_server_frames.py expect DIR   the answers, time labels zeroed

Every packet belongs to the session SESSION of zemp_frames.py.
"""
import os
import struct
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zemp_frames as zf  # noqa: E402

HEADER = struct.Struct('<4sHHQ16s16sHHHQIQ')
REQUEST, RESPONSE, ISREADY, FRAMEREQUEST = 0, 5, 2, 4
NEEDTIME, FRAMERESPONSE = 7, 8
SESSION = zf.SESSION
OPEN = uuid.UUID('11111111-2222-3333-4444-555555555555')
POLL = uuid.UUID('66666666-7777-8888-9999-aaaaaaaaaaaa')
MESSAGE = uuid.UUID('bbbbbbbb-cccc-dddd-eeee-ffffffffffff')
OPEN_BODY = b'<OpenSession/>'
FRAME = 1048576


def packet(kind, command, data, task, payload=b'', full=None, offset=0):
    full = len(payload) if full is None else full
    return HEADER.pack(b'ZEMP', 2, 74, zf.filetime(zf.WHEN), SESSION.bytes_le, task.bytes_le,
                       kind, command, data, full, len(payload), offset) + payload


def answer(kind, command, data, task, payload=b'', offset=0, full=None):
    full = len(payload) if full is None else full
    return HEADER.pack(b'ZEMP', 2, 74, 0, SESSION.bytes_le, task.bytes_le,
                       kind, command, data, full, len(payload), offset) + payload


def pattern(size, seed=0):
    """zemp_frames.body, made from its period of 251 bytes."""
    period = zf.body(251, seed)
    return (period * (size // 251 + 1))[:size]


def message_frames():
    payload = pattern(2_500_000)
    assert payload[:5000] == zf.body(5000)
    out, offset = [], 0
    while offset < len(payload):
        chunk = payload[offset:offset + FRAME]
        out.append(packet(REQUEST, 15, 5, MESSAGE, chunk, len(payload), offset))
        offset += len(chunk)
    return out


def client(folder):
    files = {
        'open.bin': packet(REQUEST, 16, 5, OPEN, OPEN_BODY),
        'poll.bin': packet(REQUEST, 0, 0, POLL),
        'is_ready.bin': packet(ISREADY, 15, 5, MESSAGE),
        'frame_request.bin': packet(FRAMEREQUEST, 15, 5, MESSAGE),
    }
    for i, frame in enumerate(message_frames(), 1):
        files['message_%d.bin' % i] = frame
    write(folder, files)


def expect(folder):
    write(folder, {
        # The sink answers every request with "re:" and its body.
        'open.answer': answer(RESPONSE, 16, 5, OPEN, b're:' + OPEN_BODY),
        'keep_alive.answer': answer(RESPONSE, 0, 0, POLL),
        'frame_response.answer': answer(FRAMERESPONSE, 15, 0, MESSAGE),
        'need_time.answer': answer(NEEDTIME, 15, 0, MESSAGE),
        'short_reply.answer': answer(RESPONSE, 15, 5, MESSAGE, b'done'),
    })


def write(folder, files):
    for name, data in files.items():
        with open(os.path.join(folder, name), 'wb') as out:
            out.write(data)


if __name__ == '__main__':
    {'client': client, 'expect': expect}[sys.argv[1]](sys.argv[2])
