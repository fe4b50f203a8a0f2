#!/usr/bin/env python3
"""The credentials dialog on a real server's machine root, and that server.

  wrenfold_server_xvfb.py --bin BUILD_BIN_DIR --out SCREENSHOT_DIR

Runs itself inside dbus-run-session and xvfb-run -a as wrenfold_xvfb.py does
(the CTest test wrenfold_xvfb_server). The machine root is made by
scripts/velix-root, as scripts/run makes it: PostgreSQL with the schema and
the server's login velix_server in ServerConfig.xml, slapd with the server's
directory, the install folder. Then:
  - a new login of the server's role, made with tessick-tool create-user, is
    typed into the dialog over the file's (Browse loads velix_server from its
    protected form) and saved: the connection check passes, no question;
  - servicehost, started on the root as scripts/run starts it, connects with
    that login (its connections in pg_stat_activity are that login's alone)
    and velix-session opens a session ("OpenSession.Response");
  - a wrong password, saved by answering OK to "Save the settings anyway?",
    gives a servicehost that names the database's refusal of the login to
    the session and in its log, and keeps trying;
  - Escape ends the dialog with 0; servicehost ends with 0 on SIGTERM; the
    database and the directory are stopped and nothing of the run is left,
    also when the run fails (a guard of its own session stops what is left
    once the test process has gone, however it ended).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import wrenfold_xvfb as wx
from wrenfold_xvfb import Failure, check

SCRIPTS = wx.SCRIPTS
CONFIG_WIN = 'C:\\Vantorel\\Server\\ServerConfig.xml'
DATABASE = 'velix'
LOGIN = 'wf_login'
LOGIN_PASSWORD = 'Wf-login 9'
WRONG_PASSWORD = 'not-the-password'
ADMINISTRATORS = 'S-1-5-32-544'
# A sanitised server's start on a loaded machine: a hang, not a slow start,
# runs into it.
SERVER_TIMEOUT = 150
# What the server says of a login the database refused (the provider's SQL
# Server error 18456).
REFUSED = re.compile(r'refused the login of the user %s' % LOGIN)

# Stops what the run leaves once the test process ($1) has gone, however it
# ended: the root's servicehost (its pid file), then its database and
# directory; then removes the run's folder. Its paths come in the
# environment, so that no leftover looks for the root's name finds it.
GUARD = r'''
while kill -0 "$1" 2>/dev/null; do sleep 1; done
pid=$(cat "$WFG_ROOT/run/servicehost.pid" 2>/dev/null) && kill -KILL "$pid" 2>/dev/null
"$WFG_SCRIPTS/velix-root" stop "$WFG_ROOT" >/dev/null 2>&1
rm -rf "$WFG_WORK"
'''


def fields(text):
    out = {}
    for line in text.splitlines():
        name, sep, value = line.partition('=')
        if sep:
            out[name] = value
    return out


def alive(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(')') + 2:][:1] != 'Z'


def processes_naming(text):
    """The live processes whose command line names the text, but this one."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open('/proc/%s/cmdline' % entry, 'rb') as f:
                line = f.read().replace(b'\0', b' ').decode('utf-8', 'replace')
        except OSError:
            continue
        if text in line and alive(int(entry)):
            found.append((int(entry), line.strip()))
    return found


def wait_for(predicate, seconds, step=0.2):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        result = predicate()
        if result:
            return result
        time.sleep(step)
    return predicate()


class Root:
    """The machine root scripts/velix-root prepares, and its servicehost."""

    def __init__(self, bin_dir):
        self.bin = bin_dir
        self.work = tempfile.mkdtemp(prefix='wfr.', dir='/tmp')
        # Under root the database and directory run as nobody, who passes
        # through.
        os.chmod(self.work, 0o711)
        self.root = os.path.join(self.work, 'r')
        home = os.path.join(self.work, 'home')
        os.makedirs(home)
        self.env = dict(os.environ, VELIX_ROOT=self.root, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'),
                        XDG_DATA_HOME=os.path.join(home, '.local', 'share'),
                        XDG_CACHE_HOME=os.path.join(home, '.cache'), GSETTINGS_BACKEND='memory')
        self.guard = subprocess.Popen(['setsid', 'sh', '-c', GUARD, 'wrenfold-guard', str(os.getpid())],
                                      env=dict(os.environ, WFG_ROOT=self.root, WFG_SCRIPTS=SCRIPTS,
                                               WFG_WORK=self.work),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.prepared = False
        self.fields = {}
        self.host = None
        self.port = 0

    def prepare(self):
        self.prepared = True
        done = subprocess.run([os.path.join(SCRIPTS, 'velix-root'), 'prepare', self.root, '--bin', self.bin],
                              env=self.env, capture_output=True, text=True, timeout=300)
        check(done.returncode == 0, 'velix-root prepare failed:\n%s%s' % (done.stdout, done.stderr))
        self.fields = fields(done.stdout)
        self.config = os.path.join(self.fields['INSTALL'], 'ServerConfig.xml')

    def psql(self, sql):
        return wx.run([self.fields['PSQL'], '-X', '-q', '-tA', '-v', 'ON_ERROR_STOP=1', '-h',
                       self.fields['DATABASE_SOCKET'], '-p', '5432', '-U', 'postgres', '-d', DATABASE, '-c', sql],
                      env=self.env).strip()

    def create_login(self, user, password):
        """The server's login made as velix-root makes its own, but written
        into no file: the dialog does that."""
        secret = os.path.join(self.root, 'run', 'login.pw')
        with open(os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as out:
            out.write(password + '\n')
        try:
            wx.run([os.path.join(self.bin, 'tessick-tool'), 'create-user', '--server', self.fields['DATABASE_SOCKET'],
                    '--schema', DATABASE, '--admin', 'postgres', '--scripts',
                    os.path.join(self.bin, 'tessick-sql', 'mssql'), '--user', user, '--password-file', secret],
                   env=self.env)
        finally:
            os.remove(secret)

    def log_text(self, name):
        path = os.path.join(self.root, 'log', name)
        if not os.path.exists(path):
            return ''
        with open(path, errors='replace') as f:
            return f.read()

    def start_host(self):
        """servicehost as scripts/run starts it (loopback, every caller one
        of the machine's administrators); the first start takes a free port
        and binds the site's certificate to it, as velix-root bind does."""
        port_file = os.path.join(self.root, 'run', 'port')
        if os.path.exists(port_file):
            os.remove(port_file)
        log = open(os.path.join(self.root, 'log', 'servicehost.log'), 'ab')
        self.host = subprocess.Popen(
            [os.path.join(self.bin, 'servicehost'), '--root', self.root, '--listen', '127.0.0.1:%d' % self.port,
             '--port-file', port_file, '--running-service', 'ADAM_Vantorel', '--running-service',
             'ADAM_Vantorel-GC', '--caller-group', ADMINISTRATORS],
            env=dict(self.env, VELIX_LIBRARY_DIR=self.fields['INSTALL']), stdin=subprocess.DEVNULL, stdout=log,
            stderr=log)
        log.close()
        with open(os.path.join(self.root, 'run', 'servicehost.pid'), 'w') as out:
            out.write('%d\n' % self.host.pid)
        check(wait_for(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0 or
                       self.host.poll() is not None, SERVER_TIMEOUT), 'servicehost wrote no port file')
        check(self.host.poll() is None, 'servicehost ended at its start with %s' % self.host.returncode)
        if not self.port:
            with open(port_file) as f:
                self.port = int(f.read().strip())
            wx.run([os.path.join(SCRIPTS, 'velix-root'), 'bind', self.root, '--bin', self.bin, '--port',
                    str(self.port)], env=self.env)

    def open_session(self):
        done = subprocess.run([os.path.join(self.bin, 'velix-session'), 'open', '--server', 'localhost', '--connect',
                               '127.0.0.1:%d' % self.port], env=self.env, capture_output=True, text=True,
                              timeout=300)
        return done.returncode, done.stdout + done.stderr

    def stop_host(self):
        host, self.host = self.host, None
        host.send_signal(signal.SIGTERM)
        try:
            code = host.wait(timeout=60)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
            raise Failure('servicehost did not end within a minute of SIGTERM')
        os.remove(os.path.join(self.root, 'run', 'servicehost.pid'))
        check(code == 0, 'servicehost exited %d' % code)

    def remove(self):
        """Stops everything the run started; what is still left after that."""
        if self.host is not None and self.host.poll() is None:
            self.host.kill()
            self.host.wait()
        if self.prepared:
            subprocess.run([os.path.join(SCRIPTS, 'velix-root'), 'stop', self.root], env=self.env,
                           capture_output=True)
        left = wait_for(lambda: not processes_naming(self.root), 60) or processes_naming(self.root)
        shutil.rmtree(self.work, ignore_errors=True)
        self.guard.kill()
        self.guard.wait()
        return [] if left is True else left


def logins(root):
    """The logins of the server's connections to its database (psql's own
    is the superuser's)."""
    return set(root.psql("SELECT usename FROM pg_stat_activity WHERE datname = '%s' AND usename <> 'postgres'"
                         % DATABASE).split())


def stage(text, started=time.monotonic()):
    print('wrenfold_server_xvfb: %5.1f s %s' % (time.monotonic() - started, text), flush=True)


def exercise(root, dialog):
    w = dialog.window
    root.prepare()
    stage('the machine root is prepared')
    root.create_login(LOGIN, LOGIN_PASSWORD)
    dialog.start()
    dialog.wait_up()

    # Browse to the server's own file: its login comes from the protected
    # form velix-root wrote.
    click = wx.click
    click(w.control(1003))
    wx.poll('the file chooser', lambda: w.toplevels(wx.pyatspi.ROLE_FILE_CHOOSER))
    wx.focus_window('Open')
    wx.keys('ctrl+l')
    wx.type_text(root.config)
    wx.keys('Return')
    wx.poll('the chooser to close', lambda: not w.toplevels(wx.pyatspi.ROLE_FILE_CHOOSER))
    wx.poll('the file to load', lambda: w.text(1002) == CONFIG_WIN)
    source = root.fields['DATABASE_SOCKET']
    loaded = (w.text(1006), w.text(1009), w.text(1023))
    check(loaded == ('velix_server', source, DATABASE), 'Browse loaded %r' % (loaded,))

    # The new login saved: it gets in, so Save asks nothing.
    dialog.field(1006, LOGIN)
    wx.keys('Tab')
    wx.type_text(LOGIN_PASSWORD)
    wx.keys('Tab')
    wx.type_text(LOGIN_PASSWORD)
    wx.poll('Save to come on', lambda: w.enabled(1001))
    click(w.control(1001))
    icon, text, box = dialog.box('login-saved')
    check((icon, text) == ('Information', wx.SAVED), 'saving a login that gets in showed %s: %r' % (icon, text))
    dialog.answer(box, 'OK')

    # The server connects with it; a session opens.
    stage('the new login is saved')
    root.start_host()
    answer = ['']

    def opened():
        code, text = root.open_session()
        answer[0] = text
        return code == 0 or root.host.poll() is not None
    check(wait_for(opened, SERVER_TIMEOUT, 0.5), 'no session opened: %s' % answer[0])
    check(root.host.poll() is None, 'servicehost ended')
    check('Action: OpenSession.Response\n' in answer[0], 'the session: %s' % answer[0])
    used = logins(root)
    check(used == {LOGIN}, 'the server is connected to its database as %r' % sorted(used))
    stage('a session opened on the server connected as %s' % LOGIN)
    root.stop_host()

    # A wrong password: the check fails, OK saves it anyway.
    dialog.field(1007, WRONG_PASSWORD)
    dialog.field(1008, WRONG_PASSWORD)
    wx.poll('Save to come on', lambda: w.enabled(1001))
    click(w.control(1001))
    icon, text, box = dialog.box('wrong-password-check-failed')
    check(text == wx.CHECK_FAILED % (source, LOGIN), 'the failed check asks %r' % text)
    dialog.answer(box, 'OK')
    icon, text, box = dialog.box('wrong-password-saved')
    check((icon, text) == ('Information', wx.SAVED), 'the saved box is %s: %r' % (icon, text))
    dialog.answer(box, 'OK')

    # The server says the database refused the login: to the session, which
    # it answers with an error, and in its log; it keeps trying.
    before = len(root.log_text('Halcyra.log'))
    root.start_host()

    def refused():
        code, text = root.open_session()
        answer[0] = text
        return (code != 0 and REFUSED.search(text)) or root.host.poll() is not None
    check(wait_for(refused, SERVER_TIMEOUT, 0.5), 'the session was not told of the refusal: %s' % answer[0])
    check(root.host.poll() is None, 'servicehost ended with %s after the refusal' % root.host.returncode)
    check('OpenSession.Response' not in answer[0], 'a session opened with the wrong password: %s' % answer[0])
    logged = root.log_text('Halcyra.log')[before:]
    check(REFUSED.search(logged), 'the log does not name the refusal:\n%s' % logged[-4000:])
    check(not logins(root), 'the server is connected to its database as %r' % sorted(logins(root)))
    stage('the server named the refused login:\n' + answer[0].strip())
    root.stop_host()

    # Escape closes the dialog; the program ends cleanly.
    wx.focus_window('Wrenfold')
    wx.keys('Escape')
    try:
        status = dialog.process.wait(timeout=wx.TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Failure('the program did not end after Escape')
    check(status == 0, 'the program ended with %s' % status)
    with open(dialog.log) as log:
        text = log.read()
    check('ERROR: AddressSanitizer' not in text and 'runtime error:' not in text, 'sanitizer report:\n' + text)


class Dialog(wx.Dialog):
    """The program on the root's machine, started once the root is there."""

    def __init__(self, root, screen):
        self.machine = root
        self.screen = screen
        self.process = None
        self.window = wx.Window(None)

    def start(self):
        log = open(os.path.join(self.screen.out, 'wrenfold-server.log'), 'w')
        self.process = subprocess.Popen([os.path.join(self.machine.bin, 'wrenfold')], env=self.machine.env,
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.log = log.name
        self.window.pid = self.process.pid
        wx.program = self.process


def stopped(number, _frame):
    raise Failure('stopped by signal %d' % number)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--inside', action='store_true', help='already inside the session and the screen')
    options = parser.parse_args()
    if not options.inside:
        return wx.session(options, __file__)
    options.out = os.path.join(options.out, 'server')
    os.makedirs(options.out, exist_ok=True)
    for old in os.listdir(options.out):
        if old.endswith('.png'):
            os.remove(os.path.join(options.out, old))
    screen = wx.Screen(options.out)
    root = Root(os.path.abspath(options.bin))
    dialog = Dialog(root, screen)
    # A stop asked of the run ends it through its clean-up.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stopped)
    status = 1
    try:
        exercise(root, dialog)
        print('wrenfold_server_xvfb: passed; screenshots in ' + options.out)
        status = 0
    except Failure as failure:
        if dialog.process is not None and dialog.process.poll() is None:
            try:
                screen.shot('failure')
            except Exception:
                pass
        print('wrenfold_server_xvfb: FAILED: %s' % failure, file=sys.stderr)
        for name in ('Halcyra.log', 'servicehost.log'):
            text = root.log_text(name)
            if text:
                print('--- %s (end)\n%s' % (name, text[-6000:]), file=sys.stderr)
        if dialog.process is not None:
            with open(dialog.log) as log:
                sys.stderr.write(log.read())
        print('wrenfold_server_xvfb: FAILED: %s' % failure, file=sys.stderr)
    finally:
        if dialog.process is not None and dialog.process.poll() is None:
            dialog.process.kill()
            dialog.process.wait()
        left = root.remove()
        if left:
            print('wrenfold_server_xvfb: left behind: %r' % left, file=sys.stderr)
            status = 1
    return status


if __name__ == '__main__':
    sys.exit(main())
