#!/usr/bin/env python3
"""Every console request of samples/ against one server on a fresh machine root.

  e2e_samples.py --bin BUILD_BIN_DIR [--samples DIR] [--only ACTION]...

The root is made by scripts/velix-root as scripts/run makes it, and
servicehost runs on it as scripts/run's anonymous loopback front does (every
caller one of the machine's administrators). Then:
  - the index samples/README.md names every sample folder, and each folder
    one the index names;
  - each sample, in the index's order, goes through `velix-session request`
    with its body and attachments, and is answered with its action's
    ".Response", not with an exception; a "Get..." sample's reply is saved
    with --save, and each attachment the reply names lies in that folder;
  - the read-back of the index's first change shows it: the task the
    ApplyZemTasks sample adds is in the task list GetZemTasksInfo saves;
  - an unknown action is answered with the argument error that names it;
  - "GetServerLogTemplates", whose templates file a fresh root lacks, is
    answered with the exception that names that file;
  - velix-session names an option it does not know, last, below its usage;
  - a peer that takes the connection and says nothing is reported with the
    limit that ended the wait, not the answer's.
Placeholders of the samples (see the index) are filled from the root: the
server's SID, the name of the archive the CreateArchive sample made.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import ADMINISTRATORS, SCRIPTS, SOURCE, Failure, check, processes_naming, run, wait_for


def fields(text):
    out = {}
    for line in text.splitlines():
        name, sep, value = line.partition('=')
        if sep:
            out.setdefault(name, value)
    return out





def indexed(samples):
    """The actions of the index's table, in its order."""
    actions = []
    with open(os.path.join(samples, 'README.md')) as f:
        for line in f:
            row = re.match(r'^\| \[`([A-Za-z]+)`\]\(([A-Za-z]+)/\) \|', line)
            if row:
                check(row.group(1) == row.group(2), 'index row %r links another folder' % line.strip())
                actions.append(row.group(1))
    return actions


def attachments(folder):
    """NAME=FILE of each file of the sample's attach/ folder."""
    attach = os.path.join(folder, 'attach')
    if not os.path.isdir(attach):
        return []
    return ['%s=%s' % (name, os.path.join(attach, name)) for name in sorted(os.listdir(attach))]


def filled(path, values, work, samples):
    """The file with its placeholders (@NAME@) replaced; the file itself when it has none."""
    with open(path) as f:
        text = f.read()
    names = set(re.findall(r'@([A-Z_]+)@', text))
    if not names:
        return path
    for name in names:
        check(name in values, '%s names @%s@, which the test does not know' % (path, name))
        text = text.replace('@%s@' % name, values[name])
    out = os.path.join(work, 'filled', os.path.relpath(path, samples))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, 'w') as f:
        f.write(text)
    return out


def silent_peer():
    """A listener on loopback that takes connections and never says a word."""
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(4)
    held = []

    def take():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return
    threading.Thread(target=take, daemon=True).start()
    return listener, held


def client_checks(client, env, port):
    """The client's own words: options, an unknown action, a silent peer."""
    code, _out, err = run([client, 'request', '--server', 'localhost', '--action', 'GetZemTasksInfo', '--body',
                           '/dev/null', '--bogus'], env)
    last = err.rstrip('\n').splitlines()[-1] if err.strip() else ''
    check(code == 2 and 'usage: velix-session' in err and last == 'velix-session: unknown option --bogus',
          'unknown option: %d %s' % (code, err))
    body = os.path.join(env['VELIX_ROOT'], 'no-such-action.xml')
    with open(body, 'w') as f:
        f.write('<NoSuchAction/>')
    code, out, err = run([client, 'request', '--server', 'localhost', '--connect', '127.0.0.1:%d' % port, '--action',
                          'NoSuchAction', '--body', body], env)
    check(code == 1 and out.startswith('Action: Exception\n') and 'ArgumentException' in out and
          '"NoSuchAction"' in out and 'no schema serves that action' in out, 'unknown action: %d %s%s' % (code, out, err))
    body = os.path.join(env['VELIX_ROOT'], 'log-templates.xml')
    with open(body, 'w') as f:
        f.write('<GetServerLogTemplates/>')
    code, out, err = run([client, 'request', '--server', 'localhost', '--connect', '127.0.0.1:%d' % port, '--action',
                          'GetServerLogTemplates', '--body', body], env)
    check(code == 1 and out.startswith('Action: Exception\n') and 'InvalidOperationException' in out and
          'ServerLogTemplates.en-US.xml' in out, 'log templates without their file: %d %s%s' % (code, out, err))
    listener, held = silent_peer()
    try:
        code, out, err = run([client, 'open', '--server', 'localhost', '--connect',
                              '127.0.0.1:%d' % listener.getsockname()[1]], env)
    finally:
        listener.close()
        for connection in held:
            connection.close()
    check(code == 1 and 'Error code: 12002' in out and 'sent nothing within 30 s' in err and '150 s' not in err.replace(
        'a request waits at most 150 s', ''), 'silent peer: %d %s%s' % (code, out, err))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True)
    parser.add_argument('--samples', default=os.path.join(SOURCE, 'samples'))
    parser.add_argument('--only', action='append', default=[])
    options = parser.parse_args()
    bin_dir, samples = options.bin, options.samples
    work = tempfile.mkdtemp(prefix='e2e-samples.', dir='/tmp')
    os.chmod(work, 0o711)
    root = os.path.join(work, 'r')
    env = dict(os.environ, VELIX_ROOT=root)
    host = None
    prepared = False
    try:
        actions = indexed(samples)
        folders = sorted(name for name in os.listdir(samples) if os.path.isdir(os.path.join(samples, name)))
        check(sorted(actions) == folders, 'the index names %s, the folders are %s' % (sorted(actions), folders))
        check(len(set(actions)) == len(actions), 'the index names a sample twice: %s' % actions)

        code, out, err = run([os.path.join(SCRIPTS, 'velix-root'), 'prepare', root, '--bin', bin_dir], env)
        prepared = True
        check(code == 0, 'prepare failed: %s%s' % (out, err))
        f = fields(out)
        port_file = os.path.join(root, 'run', 'port')
        log = open(os.path.join(root, 'log', 'servicehost.log'), 'ab')
        host = subprocess.Popen(
            [os.path.join(bin_dir, 'servicehost'), '--root', root, '--listen', '127.0.0.1:0', '--port-file',
             port_file, '--running-service', 'ADAM_Vantorel', '--running-service', 'ADAM_Vantorel-GC',
             '--caller-group', ADMINISTRATORS],
            env=dict(env, VELIX_LIBRARY_DIR=f['INSTALL']), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        check(wait_for(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0 or host.poll() is not None,
                       120), 'no port file')
        check(host.poll() is None, 'servicehost ended at start')
        port = int(open(port_file).read().strip())
        code, out, err = run([os.path.join(SCRIPTS, 'velix-root'), 'bind', root, '--bin', bin_dir, '--port',
                              str(port)], env)
        check(code == 0, 'bind failed: %s%s' % (out, err))
        client = os.path.join(bin_dir, 'velix-session')
        connect = ['--server', 'localhost', '--connect', '127.0.0.1:%d' % port]
        answer = ['']

        def opened():
            code, out, err = run([client, 'open'] + connect, env)
            answer[0] = out + err
            return code == 0 or host.poll() is not None
        check(wait_for(opened, 240), 'no session opened: %s' % answer[0])
        check(host.poll() is None, 'servicehost ended')

        identity = fields(open(os.path.join(root, 'run', 'seed', 'identity')).read())
        values = {'SERVER_SID': identity['COMPUTER_SID']}
        saved_root = os.path.join(work, 'saved')
        failures = []
        for action in actions:
            if options.only and action not in options.only:
                continue
            folder = os.path.join(samples, action)
            if action == 'RestoreArchive':
                made = sorted(os.listdir(os.path.join(f['INSTALL'], 'Archives')))
                values['ARCHIVE'] = made[-1] if made else '(no archive made)'
            body = filled(os.path.join(folder, 'body.xml'), values, work, samples)
            args = [client, 'request'] + connect + ['--action', action, '--body', body]
            for item in attachments(folder):
                name, _sep, path = item.partition('=')
                args += ['--attach', '%s=%s' % (name, filled(path, values, work, samples))]
            saved = os.path.join(saved_root, action)
            args += ['--save', saved]
            code, out, err = run(args, env)
            if code != 0 or not out.startswith('Action: %s.Response\n' % action):
                failures.append('%s: %d\n%s%s' % (action, code, out, err))
                continue
            # Each attachment the reply names is where the client said.
            for name, path in re.findall(r'^Saved: (\S+) -> (.+)$', out, re.M):
                if path != os.path.join(saved, name) or not os.path.isfile(path):
                    failures.append('%s: saved %s as %s, which is not there' % (action, name, path))
            for reference in re.findall(r'<Reference[^>]*>([^<]+)</Reference>', out):
                if not os.path.isfile(os.path.join(saved, reference)):
                    failures.append('%s: the reply\'s reference %s was not saved\n%s' % (action, reference, out))
            print('e2e_samples: %s answered' % action, flush=True)
        check(not failures, 'samples not answered with their response:\n' + '\n'.join(failures))
        if not options.only:
            tasks = os.path.join(saved_root, 'GetZemTasksInfo')
            listed = ''.join(open(os.path.join(tasks, name), errors='replace').read() for name in os.listdir(tasks))
            check('id="{5A3B1E00-0000-4000-8000-000000000001}"' in listed, 'the task list lacks the sample\'s task: %s'
                  % listed)
            client_checks(client, env, port)
        print('e2e_samples: passed')
        return 0
    except Failure as e:
        print('e2e_samples: %s' % e, file=sys.stderr)
        for name in ('Halcyra.log', 'servicehost.log'):
            path = os.path.join(root, 'log', name)
            if os.path.exists(path):
                with open(path, errors='replace') as f:
                    print('--- %s (end)\n%s' % (name, f.read()[-6000:]), file=sys.stderr)
        print('e2e_samples: %s' % e, file=sys.stderr)
        return 1
    finally:
        if host is not None and host.poll() is None:
            host.send_signal(signal.SIGTERM)
            try:
                host.wait(timeout=60)
            except subprocess.TimeoutExpired:
                host.kill()
                host.wait()
        if prepared:
            run([os.path.join(SCRIPTS, 'velix-root'), 'stop', root], env)
        left = wait_for(lambda: not processes_naming(root), 60) or processes_naming(root)
        shutil.rmtree(work, ignore_errors=True)
        if left is not True and left:
            print('e2e_samples: left behind: %r' % left, file=sys.stderr)
            sys.exit(1)


if __name__ == '__main__':
    sys.exit(main())
