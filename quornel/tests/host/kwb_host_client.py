#!/usr/bin/env python3
"""A polling client of the service host, speaking packets built from the
wire layout alone over HTTPS.

  kwb_host_client.py push URL SESSION FOLDER
      in an open session: posts FOLDER/push1.body (a request that makes the
      server queue one request for the client), takes that request from a
      poll and answers it with FOLDER/reply.body; then the same with
      FOLDER/push3.body, whose three requests come as one MULTIEVENT.
      Writes each request's body to FOLDER/event-N.bin; prints
      "events 1 3" when all went as the client expects.
  kwb_host_client.py hold URL SESSION
      posts two polls at once; prints "held" when the first is answered with
      the keep-alive (the other is held then), then how the other ended.

Exit status 0 when each answer was what a client expects, 1 otherwise.
"""
import concurrent.futures
import http.client
import ssl
import struct
import sys
import urllib.parse
import uuid

sys.path.insert(0, __file__.rsplit('/', 1)[0] + '/..')
from kwb_server_client import HEADER, filetime  # noqa: E402

REQUEST, EVENT, RESPONSE, MULTIEVENT = 0, 1, 5, 9


def packet(command, session, task, body=b''):
    return HEADER.pack(b'ZEMP', 2, 74, filetime(), session.bytes_le, task.bytes_le, REQUEST, command,
                       5 if body else 0, len(body), len(body), 0) + body


def post(url, data, timeout=30):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=timeout,
                                       context=ssl._create_unverified_context())
    try:
        conn.request('POST', parts.path, body=data, headers={'Content-Type': 'application/octet-stream'})
        reply = conn.getresponse()
        body = reply.read()
        if reply.status != 200:
            raise RuntimeError('HTTP %d: %r' % (reply.status, body[:200]))
        return body
    finally:
        conn.close()


def unpack(data):
    fields = HEADER.unpack(data[:74])
    return {'type': fields[6], 'command': fields[7], 'data': fields[8], 'full': fields[9], 'frame': fields[10],
            'task': uuid.UUID(bytes_le=fields[5]), 'session': uuid.UUID(bytes_le=fields[4]), 'body': data[74:]}


def expect(what, got, wanted):
    if got != wanted:
        raise RuntimeError('%s: %r, not %r' % (what, got, wanted))


def answer_event(url, session, task, reply):
    done = unpack(post(url, packet(15, session, task, reply)))
    expect('answer to an event: type', done['type'], RESPONSE)
    expect('answer to an event: command', done['command'], 15)
    expect('answer to an event: task', done['task'], task)
    expect('answer to an event: body', done['body'], b'')


def push(url, session, folder):
    reply = open(folder + '/reply.body', 'rb').read()
    written = 0
    counts = []
    for name in ('push1', 'push3'):
        task = uuid.uuid4()
        pushed = unpack(post(url, packet(15, session, task, open('%s/%s.body' % (folder, name), 'rb').read())))
        expect(name + ': type', (pushed['type'], pushed['command'], pushed['task']), (RESPONSE, 15, task))
        polled = unpack(post(url, packet(0, session, uuid.uuid4())))
        expect(name + ': session of the poll', polled['session'], session)
        if polled['type'] == EVENT:
            expect(name + ': event command', polled['command'], 15)
            events = [(polled['task'], polled['body'])]
        else:
            expect(name + ': poll answer', (polled['type'], polled['command'], polled['data']), (MULTIEVENT, 15, 0))
            events, data = [], polled['body']
            while data:
                part = unpack(data)
                expect(name + ': part', (part['type'], part['command']), (EVENT, 15))
                events.append((part['task'], data[74:74 + part['full']]))
                data = data[74 + part['full']:]
        counts.append(str(len(events)))
        for task_id, body in events:
            with open('%s/event-%d.bin' % (folder, written), 'wb') as out:
                out.write(body)
            written += 1
            answer_event(url, session, task_id, reply)
    print('events', ' '.join(counts))


def hold(url, session):
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        polls = [pool.submit(post, url, packet(0, session, uuid.uuid4()), 60) for _ in range(2)]
        done, pending = concurrent.futures.wait(polls, timeout=30, return_when=concurrent.futures.FIRST_COMPLETED)
        if not done:
            raise RuntimeError('no poll was answered')
        answered = done.pop()
        first = unpack(answered.result())
        expect('keep-alive', (first['type'], first['command'], first['body']), (RESPONSE, 0, b''))
        print('held', flush=True)
        other = polls[1] if answered is polls[0] else polls[0]
        try:
            other.result(timeout=30)
            print('answered')
        except Exception as e:  # the host ended under it
            print('ended', type(e).__name__)


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == 'push':
            push(argv[2], uuid.UUID(argv[3]), argv[4])
        elif len(argv) == 4 and argv[1] == 'hold':
            hold(argv[2], uuid.UUID(argv[3]))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except Exception as e:
        print('failed:', e, flush=True)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
