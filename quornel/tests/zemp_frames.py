#!/usr/bin/env python3
"""Builds ZEMP frames on its own, from the wire layout alone, and joins them.

  zemp_frames.py small DIR    the small frames the tests keep in tests/data
  zemp_frames.py large DIR    the three frames of the 2,500,000-byte message
  zemp_frames.py join FILE... the body the frames of one task carry, on stdout
  zemp_frames.py parts FILE...  the parts of a multi-task: "header-hex body-hex" lines

Header: packed little-endian, 74 bytes; GUIDs in Windows layout; the time
label a FILETIME (100 ns since 1601-01-01 UTC).
"""
import datetime
import struct
import sys
import uuid

HEADER = struct.Struct('<4sHHQ16s16sHHHQIQ')
assert HEADER.size == 74

SESSION = uuid.UUID('00112233-4455-6677-8899-aabbccddeeff')
TASK = uuid.UUID('01234567-89ab-cdef-0123-456789abcdef')
PART1 = uuid.UUID('a0a1a2a3-b0b1-c0c1-d0d1-d2d3d4d5d6d7')
PART2 = uuid.UUID('e0e1e2e3-f0f1-0001-1011-121314151617')
MULTI = uuid.UUID('fedcba98-7654-3210-fedc-ba9876543210')
WHEN = datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)
EPOCH_1601 = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
FRAME = 1048576

REQUEST, ISREADY, FRAMEREQUEST, MULTIREQUEST = 0, 2, 4, 10


def filetime(when):
    delta = when - EPOCH_1601
    return (delta.days * 86400 + delta.seconds) * 10_000_000 + delta.microseconds * 10


def header(kind, command, data, full, frame, offset, session=SESSION, task=TASK, when=WHEN):
    return HEADER.pack(b'ZEMP', 2, 74, filetime(when), session.bytes_le, task.bytes_le,
                       kind, command, data, full, frame, offset)


def body(size, seed=0):
    """The same bytes the C++ tests make: (i * 7 + seed) mod 251."""
    return bytes((i * 7 + seed) % 251 for i in range(size))


def cut_task(kind, command, data, payload, frame=FRAME):
    frames, offset = [], 0
    while offset < len(payload):
        piece = payload[offset:offset + frame]
        frames.append(header(kind, command, data, len(payload), len(piece), offset) + piece)
        offset += len(piece)
    return frames


def cut_multi(parts, frame, task=MULTI):
    """parts: (part header, part body) pairs; a part header never splits."""
    stream = []
    for head, data in parts:
        stream.append(('h', head))
        if data:
            stream.append(('b', data))
    full = sum(74 + len(d) for _, d in parts)
    frames, offset, pieces = [], 0, list(stream)
    while pieces:
        out = b''
        while pieces and frame - len(out) >= 74:
            what, data = pieces[0]
            if what == 'h':
                out += data
                pieces.pop(0)
            else:
                take = data[:frame - len(out)]
                out += take
                if len(take) == len(data):
                    pieces.pop(0)
                else:
                    pieces[0] = ('b', data[len(take):])
            if len(out) == frame:
                break
        frames.append(header(MULTIREQUEST, 15, 0, full, len(out), offset, task=task) + out)
        offset += len(out)
    return frames


def small(folder):
    files = {}
    head = header(REQUEST, 15, 5, 2_500_000, FRAME, 0)
    files['golden_header.bin'] = head
    # Header-only frames: the long poll, and a frame request and an is-ready
    # of a task of which one frame was cut.
    files['long_poll.bin'] = header(REQUEST, 0, 0, 0, 0, 0)
    files['frame_request.bin'] = header(FRAMEREQUEST, 15, 5, 0, 0, FRAME)
    files['is_ready.bin'] = header(ISREADY, 15, 5, 0, 0, FRAME)
    # Two parts of 10 and 0 body bytes, as they stood when packed.
    p1 = header(REQUEST, 15, 5, 10, FRAME, 0, task=PART1)
    p2 = header(REQUEST, 15, 5, 0, FRAME, 0, task=PART2)
    (frame,) = cut_multi([(p1, body(10, 1)), (p2, b'')], FRAME)
    files['multi_two_parts.bin'] = frame
    # Frame size 100, one part of 200 bytes.
    p = header(REQUEST, 15, 5, 200, 100, 0, task=PART1)
    for i, f in enumerate(cut_multi([(p, body(200, 2))], 100), 1):
        files['multi_small_%d.bin' % i] = f
    for name, data in files.items():
        with open(folder + '/' + name, 'wb') as out:
            out.write(data)


def large(folder):
    for i, f in enumerate(cut_task(REQUEST, 15, 5, body(2_500_000)), 1):
        with open(folder + '/task_frame_%d.bin' % i, 'wb') as out:
            out.write(f)


def read_frames(paths):
    frames = []
    for path in paths:
        with open(path, 'rb') as f:
            data = f.read()
        fields = HEADER.unpack(data[:74])
        assert fields[0] == b'ZEMP' and fields[2] == 74, path
        assert fields[10] == len(data) - 74, path
        frames.append((fields, data[74:]))
    return frames


def join(paths):
    out, full = b'', None
    for fields, data in read_frames(paths):
        full = fields[9] if full is None else full
        assert fields[11] == len(out), 'frame offset %d after %d bytes' % (fields[11], len(out))
        out += data
    assert len(out) == full
    sys.stdout.buffer.write(out)


def parts(paths):
    data = b''.join(d for _, d in read_frames(paths))
    pos = 0
    while pos < len(data):
        head = data[pos:pos + 74]
        size = HEADER.unpack(head)[9]
        print(head.hex(), data[pos + 74:pos + 74 + size].hex() or '-')
        pos += 74 + size


if __name__ == '__main__':
    {'small': lambda a: small(a[0]), 'large': lambda a: large(a[0]),
     'join': join, 'parts': parts}[sys.argv[1]](sys.argv[2:])
