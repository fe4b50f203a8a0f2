#!/usr/bin/env python3
"""A request end to end against a real server process on a fresh machine root.

  e2e_open_session.py --bin BUILD_BIN_DIR

The machine root is made by scripts/velix-root, as scripts/run makes it:
PostgreSQL with the schema, slapd with the server's directory, the install
folder; the directory listens on its Unix socket alone and answers no
anonymous client (ldapsearch). servicehost runs on 127.0.0.1:0 with its port
file and short timers;
the site's certificate comes from vossik-cert once the port is known. Then:
  - velix-session refuses a folder that is no prepared machine root, and
    names the address and what came back when a server that is not ours
    answers there (Python's own HTTPS servers);
  - velix-session (our client) opens a console session: "OpenSession.Response"
    with every console right the server's descriptor grants the machine's
    administrators; the journal row of that session is in the database, and
    closed after the client's close (read back with psql);
  - the front serves the certificate vossik-cert bound, and the directory
    holds it as "ServerCertificate" of the server's object;
  - an OpenSession built by raw_open_session.py (no code of ours) and posted
    with curl gets the checked answer;
  - the folders the configuration names are there from the root's
    preparation: a console request with a file attached is answered, and the
    copy the server spooled into its temporary folder is gone after the
    answer; a console's "SetServersProperties" naming a new temporary folder
    makes it and writes it into "ServerConfig.xml";
  - a garbage POST gets "500 Server Error", a GET 405;
  - SIGTERM ends servicehost with 0 (a minute at most: a hang, not a slow
    stop of a sanitised build on a loaded machine);
  - servicehost again, with the keytab of a private realm (scripts/krb5-kdc)
    whose principals have accounts (scripts/velix-root account): alice, one
    of the machine's administrators, opens a console session with every
    right, journaled as ALPHA\alice; bob holds no console right; the
    computer WKS1 opens one as an agent (128); without a ticket the front
    answers 401;
  - then the database and the directory are stopped and nothing of the run
    is left.
"""

import argparse
import base64
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from e2e_support import ADMINISTRATORS, HERE, SCRIPTS, Failure, check, processes_naming, run, wait_for

# Every console right of the server's descriptor (scripts/velix-root).
ALL_CONSOLE_RIGHTS = 0x1F7F




def fields(text):
    out = {}
    for line in text.splitlines():
        name, sep, value = line.partition('=')
        if sep:
            out[name] = value
    return out



def thread_stacks(pid):
    """The stacks of a process's threads, when gdb is there to tell them."""
    gdb = shutil.which('gdb')
    if not gdb:
        return ''
    try:
        done = subprocess.run([gdb, '-p', str(pid), '-batch', '-nx', '-ex', 'thread apply all bt 30'],
                              capture_output=True, text=True, errors='replace', timeout=60)
    except subprocess.TimeoutExpired:
        return ''
    return '\n--- threads of servicehost\n' + done.stdout[-20000:]



def psql(f, sql):
    code, out, err = run([f['PSQL'], '-X', '-tA', '-h', f['DATABASE_SOCKET'], '-p', '5432', '-U', 'postgres',
                          '-d', f['DATABASE'], '-c', sql], None)
    check(code == 0, 'psql: %s' % err)
    return out.strip()



def open_session_at(client, env, target):
    code, out, err = run([client, 'open', '--server', 'localhost', '--connect', target], env, timeout=300)
    return code, out + err


def open_session(client, env, port):
    return open_session_at(client, env, '127.0.0.1:%d' % port)


# HTTPS servers that are not ours, on port 0 of loopback: Python's own file
# server, which answers a POST with 501, and one that answers with a page.
FOREIGN_SERVER = r"""
import http.server, ssl, sys
class Page(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', '0')))
        page = b'<html><body>not a management server</body></html>'
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(page)))
        self.end_headers()
        self.wfile.write(page)
    def log_message(self, *args):
        pass
handler = Page if sys.argv[3] == 'page' else http.server.SimpleHTTPRequestHandler
server = http.server.HTTPServer(('127.0.0.1', 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def foreign_servers(work):
    """Starts the two servers; their processes and ports."""
    cert, key = os.path.join(work, 'foreign.pem'), os.path.join(work, 'foreign.key')
    code, _out, err = run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
                           '-days', '1', '-subj', '/CN=localhost'], None)
    check(code == 0, 'no certificate for the foreign servers: %s' % err)
    started = []
    for kind in ('files', 'page'):
        process = subprocess.Popen([sys.executable, '-c', FOREIGN_SERVER, cert, key, kind], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True, cwd=work)
        started.append((process, int(process.stdout.readline())))
    return started


def console_request(client, env, port, work, action, body, attachments=()):
    """One console request through velix-session: its exit code and output."""
    path = os.path.join(work, action + '.xml')
    with open(path, 'w') as f:
        f.write(body)
    args = [client, 'request', '--server', 'localhost', '--connect', '127.0.0.1:%d' % port, '--action', action,
            '--body', path]
    for name, text in attachments:
        attached = os.path.join(work, action + '.' + name)
        with open(attached, 'w') as f:
            f.write(text)
        args += ['--attach', '%s=%s' % (name, attached)]
    code, out, err = run(args, env, timeout=300)
    return code, out + err


def configured_folders(f, env, client, port, work):
    """The folders of the root's configuration, used by console requests."""
    install = f['INSTALL']
    for name in ('Temp', 'Archives', 'Repository'):
        check(os.path.isdir(os.path.join(install, name)), 'the prepared root lacks the folder %s' % name)
    temp = os.path.join(install, 'Temp')
    code, text = console_request(client, env, port, work, 'ApplyZemTasks',
                                 '<ApplyZemTasks><Reference>tasks</Reference></ApplyZemTasks>',
                                 [('tasks', '<Tasks version="1.0"/>')])
    check(code == 0 and 'Action: ApplyZemTasks.Response\n' in text, 'ApplyZemTasks: %d %s' % (code, text))
    spooled = lambda: [name for name in os.listdir(temp) if name.endswith('.vtzlib.tmp')]
    check(wait_for(lambda: not spooled(), 60), 'left in the temporary folder: %r' % spooled())
    code, text = console_request(
        client, env, port, work, 'SetServersProperties',
        '<SetServersProperties><Servers><Server type="Vantorel" class="Server" CSID="%s"/></Servers>'
        '<Properties><TempDirectory>C:\\Vantorel\\Server\\Spool\\</TempDirectory></Properties>'
        '</SetServersProperties>' % f['COMPUTER_SID'])
    check(code == 0 and 'responseCode="OK"' in text, 'SetServersProperties: %d %s' % (code, text))
    check(os.path.isdir(os.path.join(install, 'Spool')), 'the new temporary folder was not made')
    with open(os.path.join(install, 'ServerConfig.xml')) as config:
        written = config.read()
    check('<TempDirectory>C:\\Vantorel\\Server\\Spool\\</TempDirectory>' in written, written)
    return 'an attached file taken and its copy gone; a new temporary folder set'


def negotiate_offered(url):
    """Whether the front asks a caller without credentials for Negotiate."""
    head = subprocess.run(['curl', '-k', '-s', '-D', '-', '-o', '/dev/null', '--data-binary', 'x', url],
                          capture_output=True, text=True).stdout
    return re.search(r'^WWW-Authenticate: Negotiate', head, re.M | re.I) is not None


def kerberos_sessions(f, env, bin_dir, root, port, work, log):
    """servicehost with a keytab, as scripts/run --realm --keytab runs it:
    consoles and agents open sessions as the accounts of their principals."""
    kdc = os.path.join(work, 'kdc')
    code, out, err = run([os.path.join(SCRIPTS, 'krb5-kdc'), 'start', kdc, '--realm', 'E2E.TEST', '--service',
                          'localhost', '--user', 'bob', '--computer', 'WKS1', '--owner', str(os.getpid())], None)
    check(code == 0, 'no KDC: %s%s' % (out, err))
    realm = fields(open(os.path.join(kdc, 'env')).read())
    prepare = os.path.join(bin_dir, 'full_server_prepare')
    code, out, err = run([prepare, 'realm', 'E2E.TEST'], env)
    check(code == 0, 'realm: %s%s' % (out, err))
    sids = {}
    for name, groups in (('alice', ['--group', ADMINISTRATORS]), ('bob', []), ('WKS1$', [])):
        code, out, err = run([os.path.join(SCRIPTS, 'velix-root'), 'account', root, name, '--bin', bin_dir] + groups,
                             env)
        check(code == 0, 'account %s: %s%s' % (name, out, err))
        sids[name] = fields(out)['SID']
    host = subprocess.Popen(
        [os.path.join(bin_dir, 'servicehost'), '--root', root, '--listen', '127.0.0.1:%d' % port,
         '--running-service', 'ADAM_Vantorel', '--running-service', 'ADAM_Vantorel-GC', '--keytab',
         os.path.join(kdc, 'http.keytab'), '--set', 'PollHoldMs=5000', '--set', 'LostSessionMs=60000'],
        env=dict(env, VELIX_LIBRARY_DIR=f['INSTALL']), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        url = 'https://127.0.0.1:%d/Peltro/Peltro.dll' % port
        check(wait_for(lambda: host.poll() is not None or subprocess.run(
            ['curl', '-k', '-s', '-o', '/dev/null', url]).returncode == 0, 120), 'the keytab front does not answer')
        check(host.poll() is None, 'servicehost with the keytab ended at start')
        check(negotiate_offered(url), 'the keytab front offers no Negotiate')
        client = os.path.join(bin_dir, 'velix-session')
        kerberos = dict(env, KRB5_CONFIG=realm['KRB5_CONFIG'], KRB5CCNAME='FILE:' + os.path.join(work, 'ccache'))

        def session(principal, secret=None, keytab=None):
            run(['kdestroy'], kerberos)
            if secret is not None:
                done = subprocess.run(['kinit', principal], input=secret + '\n', env=kerberos, capture_output=True,
                                      text=True)
                check(done.returncode == 0, 'kinit %s: %s' % (principal, done.stderr))
            elif keytab is not None:
                code, _out, err = run(['kinit', '-k', '-t', keytab, principal], kerberos)
                check(code == 0, 'kinit %s: %s' % (principal, err))
            code, out, err = run([client, 'open', '--server', 'localhost', '--connect', '127.0.0.1:%d' % port,
                                  '--user', principal], kerberos, timeout=300)
            return code, out + err
        answer = ['']

        def opened():
            code, text = session('alice', secret=realm['PASSWORD'])
            answer[0] = text
            return code == 0 or host.poll() is not None
        check(wait_for(opened, 150, 0.5), 'alice opened no session: %s' % answer[0])
        text = answer[0]
        check('Privilege: %d\n' % ALL_CONSOLE_RIGHTS in text, 'alice: %s' % text)
        opened_as = re.search(r'^Session: ([0-9a-f-]{36})$', text, re.M)
        check(opened_as, text)
        row = psql(f, "SELECT uname || '|' || usid FROM dbo.clientsession WHERE sessionguid = '%s'" % opened_as.group(1))
        check(row == 'ALPHA\\alice|%s' % sids['alice'], 'alice\'s journal row %r' % row)
        # A domain user who is no administrator holds no console right; a
        # computer is served as an agent; no ticket, no session.
        code, text = session('bob', secret=realm['PASSWORD_bob'])
        check(code != 0 and 'A required privilege is not held' in text, 'bob: %d %s' % (code, text))
        code, text = session('WKS1$', keytab=os.path.join(kdc, 'computer-WKS1.keytab'))
        check(code == 0 and 'Privilege: 128\n' in text, 'WKS1$: %d %s' % (code, text))
        code, text = session('alice')
        check(code != 0 and 'HTTP status 401' in text, 'no ticket: %d %s' % (code, text))
        return 'Kerberos sessions opened as alice, refused to bob, as an agent for WKS1$, refused without a ticket'
    finally:
        host.send_signal(signal.SIGTERM)
        try:
            code = host.wait(timeout=60)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
            raise Failure('servicehost with the keytab did not end within a minute of SIGTERM')
        run([os.path.join(SCRIPTS, 'krb5-kdc'), 'remove', kdc], None)
        check(code == 0, 'servicehost with the keytab exited %d' % code)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True)
    bin_dir = parser.parse_args().bin
    work = tempfile.mkdtemp(prefix='e2e.', dir='/tmp')
    # Under root the database and directory run as nobody, who passes through.
    os.chmod(work, 0o711)
    root = os.path.join(work, 'r')
    env = dict(os.environ, VELIX_ROOT=root)
    host = None
    prepared = False
    try:
        code, out, err = run([os.path.join(SCRIPTS, 'velix-root'), 'prepare', root, '--bin', bin_dir], env,
                             timeout=300)
        prepared = True
        check(code == 0, 'prepare failed: %s%s' % (out, err))
        f = fields(out)
        for path in ('run/pg', 'run/ldap'):
            check(os.stat(os.path.join(root, path)).st_mode & 0o077 == 0,
                  '%s is readable by others' % path)
        check(os.stat(os.path.join(root, 'registry.db')).st_mode & 0o077 == 0, 'the registry is readable by others')

        # Accounts of the domain for Kerberos principals: added with the
        # first free relative id, kept on a second add, refused where they
        # would take a standard account's name.
        account = [os.path.join(SCRIPTS, 'velix-root'), 'account', root]
        code, out, err = run(account + ['alice', '--group', 'S-1-5-32-544', '--bin', bin_dir], env)
        check(code == 0 and re.fullmatch(r'SID=S-1-5-21-\d+-\d+-\d+-1100\n', out), 'account: %d %s%s' % (code, out, err))
        code, again, err = run(account + ['WKS1$', '--bin', bin_dir], env)
        check(code == 0 and again.endswith('-1101\n'), 'computer account: %d %s%s' % (code, again, err))
        code, again, err = run(account + ['alice', '--bin', bin_dir], env)
        check(code == 0 and again == out, 'account again: %d %s%s' % (code, again, err))
        code, _out, err = run(account + ['Administrator', '--bin', bin_dir], env)
        check(code != 0 and 'that of another account' in err, 'standard name: %d %s' % (code, err))

        # The directory is the server's: no TCP listener, nothing for an
        # anonymous client, everything for its administrator.
        check('LDAP' not in f, 'the directory listens on TCP: %s' % f.get('LDAP'))
        slapd = [line for _pid, line in processes_naming(os.path.join(root, 'run', 'ldap')) if 'slapd' in line]
        check(slapd and all('ldap://' not in line for line in slapd), 'slapd: %r' % slapd)
        for base in ('dc=Vantorel-GC', 'o=Vantorel Recovery Keys', ''):
            code, out, err = run(['ldapsearch', '-LLL', '-x', '-H', f['LDAPI'], '-b', base, '-s', 'sub', 'dn'], None)
            check(code != 0 and 'dn:' not in out, 'anonymous search of %r: %d %s%s' % (base, code, out, err))
        code, out, err = run(['ldapsearch', '-LLL', '-x', '-H', f['LDAPI'], '-D', f['LDAP_ADMIN_DN'], '-y',
                              f['LDAP_ADMIN_PW_FILE'], '-b', 'dc=Vantorel-GC', '-s', 'base', 'dn'], None)
        check(code == 0 and 'dn: dc=Vantorel-GC' in out, 'administrator search: %d %s%s' % (code, out, err))

        # The client's failures: nobody listening, and a bad command line.
        client = os.path.join(bin_dir, 'velix-session')
        code, text = open_session_at(client, env, '127.0.0.1:1')
        check(code == 1 and re.search(r'^Error code: \d+$', text, re.M), 'no listener: %d %s' % (code, text))
        code, _out, err = run([client, 'open', '--connect', '127.0.0.1:1'], env)
        check(code == 2 and '--server' in err, 'no server name: %d %s' % (code, err))
        # Servers that are not ours answer at once; the client says which
        # address answered and what came back, and gives up.
        foreign = foreign_servers(work)
        try:
            for (_process, port), expected in zip(foreign, (
                    '127.0.0.1:%d answered with the HTTP status 501, not with a management server\'s answer',
                    '127.0.0.1:%d answered, but not with a management server\'s packet')):
                code, text = open_session_at(client, env, '127.0.0.1:%d' % port)
                check(code == 1 and 'velix-session: ' + expected % port in text, 'foreign: %d %s' % (code, text))
        finally:
            for process, _port in foreign:
                process.kill()
                process.wait()
        # A folder that is no prepared machine root is refused up front and
        # left as it was: no registry, no drive made in it.
        empty = os.path.join(work, 'empty')
        os.mkdir(empty)
        for folder, lacking in ((os.path.join(work, 'none'), 'no such folder'), (empty, 'no registry')):
            code, text = open_session_at(client, dict(env, VELIX_ROOT=folder), '127.0.0.1:1')
            check(code == 1 and '%s is no prepared machine root (%s)' % (folder, lacking) in text and
                  'scripts/velix-root prepare %s' % folder in text, 'unprepared %s: %d %s' % (folder, code, text))
            check(not os.path.exists(folder) if folder != empty else os.listdir(empty) == [],
                  'left in %s: %r' % (folder, os.listdir(folder) if os.path.isdir(folder) else folder))

        port_file = os.path.join(root, 'run', 'port')
        log = open(os.path.join(root, 'log', 'servicehost.log'), 'ab')
        host = subprocess.Popen(
            [os.path.join(bin_dir, 'servicehost'), '--root', root, '--listen', '127.0.0.1:0', '--port-file',
             port_file, '--running-service', 'ADAM_Vantorel', '--running-service', 'ADAM_Vantorel-GC',
             '--caller-group', ADMINISTRATORS, '--set', 'PollHoldMs=5000', '--set', 'LostSessionMs=60000'],
            env=dict(env, VELIX_LIBRARY_DIR=f['INSTALL']), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        check(wait_for(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0 or host.poll() is not None,
                       120), 'no port file')
        check(host.poll() is None, 'servicehost ended at start')
        port = int(open(port_file).read().strip())
        url = 'https://127.0.0.1:%d/Peltro/Peltro.dll' % port

        code, out, bind_err = run([os.path.join(SCRIPTS, 'velix-root'), 'bind', root, '--bin', bin_dir, '--port',
                                   str(port)], env)
        check(code == 0, 'bind failed: %s%s' % (out, bind_err))
        code, out, err = run([os.path.join(bin_dir, 'vossik-cert'), 'find'], env)
        check(code == 0, 'no certificate bound: %s' % out)
        bound = re.search(r'([0-9A-F]{40})', out)
        check(bound, 'no fingerprint in %r' % out)
        served = subprocess.run('openssl s_client -connect 127.0.0.1:%d </dev/null 2>/dev/null | '
                                'openssl x509 -noout -fingerprint -sha1' % port, shell=True, capture_output=True,
                                text=True).stdout
        check(served.split('=')[-1].strip().replace(':', '') == bound.group(1),
              'served %r, bound %s' % (served, bound.group(1)))
        check('not published' not in bind_err, 'bind: %s' % bind_err)
        code, out, err = run(['ldapsearch', '-LLL', '-o', 'ldif-wrap=no', '-x', '-H', f['LDAPI'], '-D',
                              f['LDAP_ADMIN_DN'], '-y', f['LDAP_ADMIN_PW_FILE'], '-b', 'dc=Vantorel-GC',
                              '(&(objectClass=yrkServer)(cn=%s))' % f['COMPUTER_SID'], 'yrkServerCertificate'], None)
        published = [base64.b64decode(line.split(':: ', 1)[1]) for line in out.splitlines()
                     if line.startswith('yrkServerCertificate:: ')]
        check(code == 0 and len(published) == 1 and
              hashlib.sha1(published[0]).hexdigest().upper() == bound.group(1),
              'published: %d %s%s' % (code, out, err))

        # Our client: until the server's start is complete it answers with an
        # exception.
        answer = ['']

        def opened():
            code, text = open_session(client, env, port)
            answer[0] = text
            return code == 0 or host.poll() is not None
        check(wait_for(opened, 150, 0.5), 'no session opened: %s' % answer[0])
        check(host.poll() is None, 'servicehost ended')
        text = answer[0]
        check('Action: OpenSession.Response\n' in text, text)
        check('Privilege: %d\n' % ALL_CONSOLE_RIGHTS in text, text)
        check('<OpenSession.Response><Privilege>%d</Privilege>' % ALL_CONSOLE_RIGHTS in text, text)
        session = re.search(r'^Session: ([0-9a-f-]{36})$', text, re.M)
        check(session, text)
        row = psql(f, "SELECT uname || '|' || usid || '|' || (dateend IS NOT NULL)::text FROM dbo.clientsession "
                      "WHERE sessionguid = '%s'" % session.group(1))
        check(row == 'NT AUTHORITY\\IUSR|S-1-5-17|true', 'journal row %r' % row)

        # Before the independent client's session, which stays open: the
        # consoles told of a task change hold the request's instance (and
        # its copy) until each session is told or lost.
        print('e2e_open_session: %s' % configured_folders(f, env, client, port, work))

        # The independent client.
        code, out, err = run([sys.executable, os.path.join(HERE, 'raw_open_session.py'), url, 'localhost',
                              'S-1-5-21-1-2-3-1100', work], env)
        check(code == 0, 'raw OpenSession: %s%s' % (out, err))
        check(out.strip() == 'privilege %d' % ALL_CONSOLE_RIGHTS, out)

        status = subprocess.run(['curl', '-k', '-s', '-D', '-', '-o', '/dev/null', '--data-binary', 'not a packet',
                                 url], capture_output=True, text=True).stdout
        check(status.startswith('HTTP/1.1 500 Server Error'), 'garbage POST: %r' % status)
        status = subprocess.run(['curl', '-k', '-s', '-o', '/dev/null', '-w', '%{http_code}', url],
                                capture_output=True, text=True).stdout
        check(status == '405', 'GET: %r' % status)

        started = time.monotonic()
        host.send_signal(signal.SIGTERM)
        try:
            code = host.wait(timeout=60)
        except subprocess.TimeoutExpired:
            # Where it waits.
            raise Failure('servicehost did not end within a minute of SIGTERM%s' % thread_stacks(host.pid))
        check(code == 0, 'servicehost exited %d' % code)
        print('e2e_open_session: stopped in %.1f s' % (time.monotonic() - started))
        host = None
        print('e2e_open_session: %s' % kerberos_sessions(f, env, bin_dir, root, port, work, log))
        print('e2e_open_session: passed')
        return 0
    except Failure as e:
        print('e2e_open_session: %s' % e, file=sys.stderr)
        # The host's own log last: an exit status of the sanitizers is told there.
        for name in ('Halcyra.log', 'servicehost.log'):
            path = os.path.join(root, 'log', name)
            if os.path.exists(path):
                with open(path, errors='replace') as f:
                    print('--- %s (end)\n%s' % (name, f.read()[-6000:]), file=sys.stderr)
        # Again last, where a reader of the output's end finds it.
        print('e2e_open_session: %s' % e, file=sys.stderr)
        return 1
    finally:
        if host is not None and host.poll() is None:
            host.kill()
            host.wait()
        if prepared:
            run([os.path.join(SCRIPTS, 'velix-root'), 'stop', root], env)
        left = wait_for(lambda: not processes_naming(root), 60) or processes_naming(root)
        shutil.rmtree(work, ignore_errors=True)
        if left is not True and left:
            print('e2e_open_session: left behind: %r' % left, file=sys.stderr)
            sys.exit(1)


if __name__ == '__main__':
    sys.exit(main())
