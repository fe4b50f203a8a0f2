#!/usr/bin/env python3
"""A client's packets built from the wire layout alone, and the server's
answers read back the same way.

  kwb_server_client.py request COMMAND SESSION TASK BODY OUT
      one REQUEST packet (type 0) of the command with the bytes of the file
      BODY as its message body (data type 5), in one frame, written to OUT
  kwb_server_client.py answer IN BODY
      prints "type command version size session task" of the answer in IN
      and writes its body to BODY; a MULTIEVENT (type 9) also gets the
      number of its parts printed last and each part's body written to
      BODY.0, BODY.1, ...

Header: packed little-endian, 74 bytes; GUIDs in Windows layout (bytes_le);
the time label a FILETIME (100 ns since 1601-01-01 UTC).
"""
import datetime
import struct
import sys
import uuid

HEADER = struct.Struct('<4sHHQ16s16sHHHQIQ')
assert HEADER.size == 74
MULTIEVENT = 9
EPOCH_1601 = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)


def filetime():
    delta = datetime.datetime.now(datetime.timezone.utc) - EPOCH_1601
    return (delta.days * 86400 + delta.seconds) * 10_000_000 + delta.microseconds * 10


def request(command, session, task, body_path, out_path):
    with open(body_path, 'rb') as f:
        body = f.read()
    head = HEADER.pack(b'ZEMP', 2, 74, filetime(), uuid.UUID(session).bytes_le, uuid.UUID(task).bytes_le,
                       0, int(command), 5, len(body), len(body), 0)
    with open(out_path, 'wb') as out:
        out.write(head + body)


def answer(in_path, body_path):
    with open(in_path, 'rb') as f:
        data = f.read()
    (magic, version, size, _label, session, task, kind, command, _data, full, frame,
     offset) = HEADER.unpack(data[:HEADER.size])
    body = data[HEADER.size:]
    if magic != b'ZEMP' or frame != len(body) or offset != 0 or full != len(body):
        print('not one whole frame', file=sys.stderr)
        sys.exit(2)
    with open(body_path, 'wb') as out:
        out.write(body)
    line = [kind, command, version, size, uuid.UUID(bytes_le=session), uuid.UUID(bytes_le=task)]
    if kind == MULTIEVENT:
        parts = 0
        while body:
            part = HEADER.unpack(body[:HEADER.size])
            length = part[9]
            if part[0] != b'ZEMP' or len(body) < HEADER.size + length:
                print('a part of the multi-event is cut', file=sys.stderr)
                sys.exit(2)
            with open(body_path + '.' + str(parts), 'wb') as out:
                out.write(body[HEADER.size:HEADER.size + length])
            body = body[HEADER.size + length:]
            parts += 1
        line.append(parts)
    print(*line)


def main(argv):
    if len(argv) == 7 and argv[1] == 'request':
        request(*argv[2:])
    elif len(argv) == 4 and argv[1] == 'answer':
        answer(argv[2], argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
