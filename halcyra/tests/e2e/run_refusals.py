#!/usr/bin/env python3
"""scripts/run refuses a busy root or port before it builds anything.

  run_refusals.py

Each case runs scripts/run as a user would and expects its refusal on
standard error, no sign of the build (nothing of scripts/setup, CMake or
"built into"), and the machine root as it was before: not made when it was
not there, its files unchanged when it was:
  - the port is held by another program (a listener of this test);
  - a server runs from the root already (its pid file names a live process),
    with --fresh too, which would otherwise wipe the root;
  - the root is a file.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, '..', '..', '..'))
RUN = os.path.join(SOURCE, 'scripts', 'run')


def snapshot(path):
    """What lies below the path: each entry's relative name and contents."""
    if not os.path.lexists(path):
        return None
    if not os.path.isdir(path):
        with open(path, 'rb') as f:
            return f.read()
    found = {}
    for folder, _dirs, files in os.walk(path):
        for name in files:
            full = os.path.join(folder, name)
            with open(full, 'rb') as f:
                found[os.path.relpath(full, path)] = f.read()
    return found


def main():
    work = tempfile.mkdtemp(prefix='run-refusals.', dir='/tmp')
    # As root the script checks that nobody may pass through to the root.
    os.chmod(work, 0o711)
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(1)
    busy = listener.getsockname()[1]
    # A free port for the cases that must not get as far as the port check.
    probe = socket.socket()
    probe.bind(('127.0.0.1', 0))
    free = probe.getsockname()[1]
    probe.close()
    server = subprocess.Popen(['sleep', '600'])
    running = os.path.join(work, 'running')
    os.makedirs(os.path.join(running, 'run'))
    with open(os.path.join(running, 'run', 'servicehost.pid'), 'w') as f:
        f.write('%d\n' % server.pid)
    a_file = os.path.join(work, 'file')
    with open(a_file, 'w') as f:
        f.write('not a folder\n')
    cases = [
        ('a busy port', os.path.join(work, 'fresh'), ['--port', str(busy)],
         'run: port %d on 127.0.0.1 is in use (choose another with --port N)' % busy),
        ('a server on the root', running, ['--port', str(free)],
         'run: a server runs from %s already (pid %d)' % (running, server.pid)),
        ('a server on the root, --fresh', running, ['--port', str(free), '--fresh'],
         'run: a server runs from %s already (pid %d)' % (running, server.pid)),
        ('a file for the root', a_file, ['--port', str(free)], 'run: the machine root %s is not a folder' % a_file),
    ]
    failures = []
    try:
        for name, root, options, refusal in cases:
            before = snapshot(root)
            env = dict(os.environ)
            env.pop('VELIX_ROOT', None)
            try:
                done = subprocess.run([RUN, '--root', root] + options, env=env, capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL, timeout=3600)
            except subprocess.TimeoutExpired:
                failures.append('%s: scripts/run did not end' % name)
                continue
            said = done.stdout + done.stderr
            if done.returncode != 1 or refusal not in done.stderr:
                failures.append('%s: exit %d, %r' % (name, done.returncode, said[-2000:]))
            if 'built into' in said or 'cmake' in said.lower() or done.stdout:
                failures.append('%s: refused after building: %r' % (name, said[-2000:]))
            if snapshot(root) != before:
                failures.append('%s: the root changed: %r, was %r' % (name, snapshot(root), before))
    finally:
        server.kill()
        server.wait()
        listener.close()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print('run_refusals: %s' % failure, file=sys.stderr)
    if failures:
        return 1
    print('run_refusals: passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
