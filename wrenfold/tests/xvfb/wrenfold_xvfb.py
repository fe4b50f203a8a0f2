#!/usr/bin/env python3
"""The credentials dialog used as a person would, on a virtual screen.

  wrenfold_xvfb.py --bin BUILD_BIN_DIR --out SCREENSHOT_DIR

Runs itself again inside dbus-run-session and xvfb-run -a (the CTest test
wrenfold_xvfb), with a home and a runtime folder of its own:
the session bus carries the accessibility tree, through which the window's
controls, its boxes' texts and their icons are read (python3-pyatspi); the
keyboard and the mouse are xdotool's; a screenshot of the whole screen is
taken at each box (ImageMagick's import) into SCREENSHOT_DIR.

The machine is a fresh machine root: the server's install folder named by
the registry value "VelixServerInstallDir", a ServerConfig.xml in it that
holds an older plain user name, the installer's script folder DbScripts,
and a private PostgreSQL (scripts/pg-cluster) with the master database's
built-in part and no schema. Then:
  - the heading names the product; the window carries its icon (xprop);
    Save and Create are off;
  - the fields are typed in tab order; Save comes on only while the password
    and its confirmation agree; Save before any Browse is refused ("CConfig
    object not exist!", error box);
  - Browse to a file off the machine root's drives is refused (error box);
  - Browse with the path typed into the file chooser (without ".xml", the
    default extension) loads the file; the chooser offers the filters "XML
    Files (*.xml)" and "All Files (*.*)"; the user name, data source and
    schema name come from the file, the password fields and the
    administrator's login are empty;
  - Save with a user the database does not know yet asks whether to save
    anyway (its box names the data source and the user): Cancel leaves the
    file as it was, OK saves it (information box);
  - Create with the cluster's administrator installs the schema and makes the
    server's user (information box); a second Create finds the schema at its
    version and only checks the user (information box, another outcome);
    over a schema marked 37 it asks before updating (Cancel: nothing
    changes), over one marked 29, from which no update leads, it refuses
    with a warning box and changes nothing;
  - Escape closes the window and the program ends with 0.
From outside afterwards: the DB element holds "userNameEx" and
"userPassword", no "userName", the typed data source and schema name, every
other attribute and element as it was, no plain password; the server's own
reading of the file (xvfb_fixture check-config) gives the typed user and
password; psql shows SCHEMA_VERSION 39, the login, its dbo.sysusers row and
its membership of VT7SERVER, and the saved credentials log in, with psql and
with the server's own connection pool (xvfb_fixture connect), which the
file did not let in before Create made the user.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

import pyatspi
from gi.repository import GLib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, '..', '..', '..'))
SCRIPTS = os.path.join(SOURCE, 'scripts')
COMPAT = [os.path.join(SOURCE, 'halmet', 'schema', name) for name in ('compat.sql', 'compat_admin.sql')]

INSTALL_WIN = 'C:\\Vantorel\\Server\\'
CONFIG_WIN = INSTALL_WIN + 'ServerConfig.xml'
SERVER_USER = 'wf_server'
# Typed, never passed on a command line: the password travels by keyboard and
# comes back only through a file the check reads.
SERVER_PASSWORD = 'Wf-pass 7'
SCHEMA = 'wrenfold_db'
ADMIN = 'postgres'
ADMIN_PASSWORD = 'admin-pw'
# Long enough for a sanitised program on a loaded machine; a hang, not a
# slow step, runs into it.
TIMEOUT = float(os.environ.get('WRENFOLD_XVFB_TIMEOUT', '60'))

# The program's English texts (a fresh machine names no product language, so
# en-US comes first).
HEADING = "Database settings of the Vantorel management server"
SAVED = "The database settings have been saved."
CHECK_FAILED = "The server %s cannot be reached with the user %s. Save the settings anyway?"
CREATED = "The database and the server's database user have been created."
USER_ONLY = "The database is up to date. The server's database user has been set up."
ASK_UPDATE = "The database already exists and can be updated to the current schema version. Update it?"
NO_UPDATE = ("The database has schema version 29, from which no update leads to version 39. It has been left as "
             "it is.")

ORIGINAL_CONFIG = """<?xml version="1.0"?>
<ServerConfiguration><Properties>
<TempDirectory>C:\\Vantorel\\Server\\Temp\\</TempDirectory>
<DB type="2" dataSource="old-source" schemaName="old_schema" userName="old_user" poolSize="4"/>
<System><DelayStart>0</DelayStart><StartPause>0</StartPause></System>
</Properties></ServerConfiguration>
"""


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


# The program under test, once started: a wait ends when it does.
program = None


def ended(what):
    """The failure of a wait the program's end cut short: how it ended (a
    signal's name for a crash)."""
    status = program.returncode
    if status < 0:
        try:
            how = 'signal ' + signal.Signals(-status).name
        except ValueError:
            how = 'signal %d' % -status
    else:
        how = 'status %d' % status
    return Failure('the program ended (%s) while waiting for %s' % (how, what))


def poll(what, probe, timeout=TIMEOUT):
    """probe() until it answers something true; its answer."""
    end = time.monotonic() + timeout
    while True:
        pump()
        answer = probe()
        if answer:
            return answer
        if program is not None and program.poll() is not None:
            raise ended(what)
        if time.monotonic() > end:
            raise Failure('timed out waiting for ' + what)
        time.sleep(0.05)


def pump():
    """Takes in the accessibility events that arrived meanwhile."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise Failure('%s ended with %d:\n%s%s' % (' '.join(args[:3]), done.returncode, done.stdout, done.stderr))
    return done.stdout


# ---- the accessibility tree --------------------------------------------------

def children(node):
    try:
        node.clearCache()
    except Exception:  # an object that went away meanwhile
        return []
    result = []
    try:
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                result.append(child)
    except Exception:
        pass
    return result


def walk(node):
    yield node
    for child in children(node):
        yield from walk(child)


def role(node):
    try:
        return node.getRole()
    except Exception:
        return None


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


class Window:
    """The program's accessible application and its windows."""

    def __init__(self, pid):
        self.pid = pid
        self.app = None

    def find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in children(desktop):
            try:
                if app.get_process_id() == self.pid:
                    return app
            except Exception:
                continue
        return None

    def toplevels(self, wanted):
        app = self.find_app()
        if app is None:
            return []
        return [w for w in children(app) if role(w) == wanted and showing(w)]

    def frame(self):
        frames = self.toplevels(pyatspi.ROLE_FRAME)
        return frames[0] if frames else None

    def control(self, control_id):
        # Right after a box closes, a loaded machine's accessibility tree may
        # not yet show the window again: it is waited for, not taken as gone.
        frame = poll('the dialog window to show', self.frame)
        for node in walk(frame):
            try:
                if node.get_accessible_id() == str(control_id):
                    return node
            except Exception:
                continue
        raise Failure('no control %s in the window' % control_id)

    def text(self, control_id):
        node = self.control(control_id)
        if role(node) == pyatspi.ROLE_PUSH_BUTTON:
            return node.name
        return node.queryText().getText(0, -1)

    def enabled(self, control_id):
        return self.control(control_id).getState().contains(pyatspi.STATE_SENSITIVE)


def box_texts(box):
    texts = []
    for node in walk(box):
        if role(node) == pyatspi.ROLE_LABEL and node.name:
            texts.append(node.name)
    return '\n'.join(texts)


def button_of(box, name):
    for node in walk(box):
        if role(node) == pyatspi.ROLE_PUSH_BUTTON and node.name.replace('_', '') == name:
            return node
    raise Failure('no button %s in the box' % name)


# ---- keyboard, mouse, screen ------------------------------------------------

def click(node):
    x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    check(w > 0 and h > 0, 'the control has no place on the screen')
    run(['xdotool', 'mousemove', '--sync', str(x + w // 2), str(y + h // 2), 'click', '1'])


def type_text(text):
    run(['xdotool', 'type', '--delay', '8', '--', text])


def keys(*names):
    run(['xdotool', 'key', '--delay', '8', *names])


def x_window(title):
    return poll('the X window "%s"' % title,
                lambda: subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^%s$' % title],
                                       capture_output=True, text=True).stdout.split())[-1]


def focus_window(title):
    run(['xdotool', 'windowfocus', '--sync', x_window(title)])


class Screen:
    def __init__(self, out):
        self.out = out
        self.count = 0

    def shot(self, name):
        self.count += 1
        path = os.path.join(self.out, '%02d-%s.png' % (self.count, name))
        run(['import', '-window', 'root', path])
        return path


# ---- the machine -------------------------------------------------------------

class Machine:
    def __init__(self, bin_dir):
        self.bin = bin_dir
        # Short: the database's socket lives below it.
        self.root = tempfile.mkdtemp(prefix='wfx.', dir='/tmp')
        # Under root the database server runs as nobody, who passes through.
        os.chmod(self.root, 0o711)
        # GTK keeps recent files and settings below the home folder: the
        # run's own, and settings in memory only.
        home = os.path.join(self.root, 'home')
        os.makedirs(home)
        self.env = dict(os.environ, VELIX_ROOT=self.root, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'),
                        XDG_DATA_HOME=os.path.join(home, '.local', 'share'),
                        XDG_CACHE_HOME=os.path.join(home, '.cache'), GSETTINGS_BACKEND='memory')
        self.pg = os.path.join(self.root, 'pg')
        # A folder on none of the machine's drives.
        self.outside = tempfile.mkdtemp(prefix='wfo.', dir='/tmp')
        self.pg_bin = None
        self.install = None
        self.config = None

    def fixture(self, *args):
        return run([os.path.join(self.bin, 'xvfb_fixture'), *args], env=self.env)

    def prepare(self):
        line = run([os.path.join(SCRIPTS, 'pg-cluster'), 'start', self.pg, '--owner', str(os.getpid())])
        self.pg_bin = line.split('bindir=')[1].split()[0]
        # What SQL Server has built in, which the installer asks before any
        # database exists, as scripts/velix-root gives the master database.
        for f in COMPAT:
            if os.path.exists(f):
                self.psql('postgres', '-1', '-f', f)
        self.install = self.fixture('hostpath', INSTALL_WIN).strip()
        os.makedirs(self.install)
        self.config = os.path.join(self.install, 'ServerConfig.xml')
        with open(self.config, 'w') as out:
            out.write(ORIGINAL_CONFIG)
        os.symlink(os.path.join(self.bin, 'tessick-sql', 'mssql'), os.path.join(self.install, 'DbScripts'))
        self.fixture('install-dir', INSTALL_WIN)

    def psql(self, database, *args, user=ADMIN, password=None):
        env = dict(self.env)
        if password is not None:
            env['PGPASSWORD'] = password
        return run([os.path.join(self.pg_bin, 'psql'), '-X', '-q', '-tA', '-v', 'ON_ERROR_STOP=1', '-h', self.pg,
                    '-p', '5432', '-U', user, '-d', database, *args], env=env)

    def query(self, database, sql, **kwargs):
        return self.psql(database, '-c', sql, **kwargs).strip()

    def remove(self):
        if self.pg_bin:
            subprocess.run([os.path.join(SCRIPTS, 'pg-cluster'), 'remove', self.pg], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.outside, ignore_errors=True)


# ---- the run -----------------------------------------------------------------

class Dialog:
    def __init__(self, machine, screen):
        self.machine = machine
        self.screen = screen
        log = open(os.path.join(screen.out, 'wrenfold.log'), 'w')
        self.process = subprocess.Popen([os.path.join(machine.bin, 'wrenfold')], env=machine.env,
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.log = log.name
        self.window = Window(self.process.pid)
        global program
        program = self.process

    def wait_up(self):
        poll('the dialog window', self.window.frame)

    def box(self, shot):
        """The box now open: its icon (the name of the icon it shows, which
        agrees with the box's kind), its text and the box itself,
        photographed."""
        box = poll('a message box', lambda: next(iter(self.window.toplevels(pyatspi.ROLE_ALERT)), None))
        # Laid out and drawn before the picture.
        poll('the box on the screen', lambda: button_of(box, 'OK').queryComponent().getExtents(
            pyatspi.DESKTOP_COORDS)[2] > 0)
        self.screen.shot(shot)
        icons = [node.name for node in walk(box) if role(node) in (pyatspi.ROLE_ICON, pyatspi.ROLE_IMAGE)]
        if icons:
            check(icons == [box.name], 'the box of kind %r shows the icons %r' % (box.name, icons))
            return icons[0], box_texts(box), box
        return None, box_texts(box), box

    def answer(self, box, button):
        click(button_of(box, button))
        # Gone, though the next box may be up already.
        poll('the box to close', lambda: all(other != box for other in self.window.toplevels(pyatspi.ROLE_ALERT)))

    def field(self, control_id, text):
        """Clicks into a field and types over what it holds."""
        click(self.window.control(control_id))
        keys('ctrl+a')
        type_text(text)


def config_bytes(machine):
    with open(machine.config, 'rb') as f:
        return f.read()


def session(options, script=__file__):
    """Runs the test (script) again inside a session bus and a virtual screen
    of its own. The accessibility bus's socket lives in the runtime folder (or
    below the home folder without one): a folder of this run's own keeps two
    runs at once apart and the user's folders untouched."""
    private = tempfile.mkdtemp(prefix='wfs.', dir='/tmp')
    try:
        home = os.path.join(private, 'home')
        runtime = os.path.join(private, 'run')
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime)
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        env.pop('AT_SPI_BUS_ADDRESS', None)
        return subprocess.run(['dbus-run-session', '--', 'xvfb-run', '-a', '-s', '-screen 0 1280x800x24',
                               sys.executable, os.path.abspath(script), '--inside', '--bin', options.bin,
                               '--out', options.out], env=env, stdin=subprocess.DEVNULL).returncode
    finally:
        shutil.rmtree(private, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--inside', action='store_true', help='already inside the session and the screen')
    options = parser.parse_args()
    if not options.inside:
        return session(options)
    os.makedirs(options.out, exist_ok=True)
    for old in os.listdir(options.out):
        if old.endswith('.png'):
            os.remove(os.path.join(options.out, old))
    screen = Screen(options.out)
    print('wrenfold_xvfb: display %s' % os.environ.get('DISPLAY'))
    machine = Machine(os.path.abspath(options.bin))
    dialog = None
    try:
        machine.prepare()
        dialog = Dialog(machine, screen)
        exercise(machine, dialog)
        print('wrenfold_xvfb: passed; screenshots in ' + options.out)
        return 0
    except Failure as failure:
        # A program that ended has no window left: the screen is black.
        if not dialog or dialog.process.poll() is None:
            try:
                screen.shot('failure')
            except Exception:
                pass
        print('wrenfold_xvfb: FAILED: %s' % failure, file=sys.stderr)
        if dialog:
            with open(dialog.log) as log:
                sys.stderr.write(log.read())
        return 1
    finally:
        if dialog and dialog.process.poll() is None:
            dialog.process.kill()
            dialog.process.wait()
        machine.remove()


def exercise(machine, dialog):
    w = dialog.window
    dialog.wait_up()
    check(w.text(1000) == HEADING, 'the heading reads %r' % w.text(1000))
    check(not w.enabled(1001) and not w.enabled(1012), 'Save or Create is on in an empty dialog')
    icon = run(['xprop', '-id', x_window('Wrenfold'), '_NET_WM_ICON'])
    check(all('Icon (%d x %d)' % (n, n) in icon for n in (16, 32, 48, 64)), 'the window has no icon:\n' + icon[:300])

    # Everything typed by hand in tab order, from the first field on; the path
    # typed into its field loads nothing.
    focus_window('Wrenfold')
    type_text('C:\\Typed\\ServerConfig.xml')
    keys('Tab', 'Tab')  # past Browse
    type_text(SERVER_USER)
    keys('Tab')
    type_text(SERVER_PASSWORD)
    keys('Tab')
    type_text(SERVER_PASSWORD + 'x')
    keys('Tab')
    type_text(machine.pg)
    keys('Tab')
    type_text(SCHEMA)
    check(w.text(1006) == SERVER_USER and w.text(1009) == machine.pg and w.text(1023) == SCHEMA,
          'the typed fields hold %r, %r, %r' % (w.text(1006), w.text(1009), w.text(1023)))
    check(not w.enabled(1001), 'Save is on while the confirmation differs')
    # Screen readers see the password fields as the screen shows them.
    shown = (w.text(1007), w.text(1008))
    check(shown == ('\u25cf' * len(SERVER_PASSWORD), '\u25cf' * (len(SERVER_PASSWORD) + 1)),
          'the password fields show %r' % (shown,))
    click(w.control(1008))
    keys('End', 'BackSpace')
    poll('Save to come on', lambda: w.enabled(1001))
    check(not w.enabled(1012), 'Create is on without the administrator')

    click(w.control(1001))
    icon, text, box = dialog.box('save-before-browse')
    check(icon == 'Error' and 'CConfig object not exist!' in text, 'Save before Browse showed %s: %r' % (icon, text))
    dialog.answer(box, 'OK')
    check(config_bytes(machine).decode() == ORIGINAL_CONFIG, 'the file changed without a Browse')

    # A file off the machine's drives has no path the dialog can use.
    elsewhere = os.path.join(machine.outside, 'Elsewhere.xml')
    with open(elsewhere, 'w') as out:
        out.write(ORIGINAL_CONFIG)
    click(w.control(1003))
    poll('the file chooser', lambda: w.toplevels(pyatspi.ROLE_FILE_CHOOSER))
    focus_window('Open')
    keys('ctrl+l')
    type_text(elsewhere)
    keys('Return')
    icon, text, box = dialog.box('browse-off-the-drives')
    check(icon == 'Error' and text.startswith('The file %s is not on one of this machine' % elsewhere),
          'a file off the drives showed %s: %r' % (icon, text))
    dialog.answer(box, 'OK')
    check(w.text(1002) == 'C:\\Typed\\ServerConfig.xml', 'the path field holds %r' % w.text(1002))

    # Browse, the path typed into the chooser.
    click(w.control(1003))
    chooser = poll('the file chooser', lambda: next(iter(w.toplevels(pyatspi.ROLE_FILE_CHOOSER)), None))
    names = {node.name for node in walk(chooser) if node.name}
    check({'XML Files (*.xml)', 'All Files (*.*)'} <= names, 'the chooser offers no such filters: %r' % sorted(names))
    focus_window('Open')
    keys('ctrl+l')
    # Typed without its extension: the chooser's default one completes it.
    check(machine.config.endswith('.xml'), 'the configuration file has another name')
    type_text(machine.config[:-len('.xml')])
    dialog.screen.shot('browse')
    keys('Return')
    poll('the chooser to close', lambda: not w.toplevels(pyatspi.ROLE_FILE_CHOOSER))
    poll('the file to load', lambda: w.text(1002) == CONFIG_WIN)
    loaded = (w.text(1006), w.text(1009), w.text(1023))
    check(loaded == ('old_user', 'old-source', 'old_schema'), 'Browse loaded %r' % (loaded,))
    emptied = [w.text(i) for i in (1007, 1008, 1010, 1011)]
    check(emptied == ['', '', '', ''], 'Browse left %r in the password and administrator fields' % emptied)
    check(not w.enabled(1001), 'Save is on without a password')

    # The server's credentials over the file's; the user is not in the
    # database yet, so the connection check fails.
    dialog.field(1006, SERVER_USER)
    keys('Tab')
    type_text(SERVER_PASSWORD)
    keys('Tab')
    type_text(SERVER_PASSWORD)
    dialog.field(1009, machine.pg)
    dialog.field(1023, SCHEMA)
    poll('Save to come on', lambda: w.enabled(1001))

    click(w.control(1001))
    icon, text, box = dialog.box('save-check-failed')
    check(text == CHECK_FAILED % (machine.pg, SERVER_USER), 'the failed check asks %r' % text)
    dialog.answer(box, 'Cancel')
    check(config_bytes(machine).decode() == ORIGINAL_CONFIG, 'Cancel saved the file')

    click(w.control(1001))
    icon, text, box = dialog.box('save-check-failed-again')
    dialog.answer(box, 'OK')
    icon, text, box = dialog.box('saved')
    check((icon, text) == ('Information', SAVED), 'the saved box is %s: %r' % (icon, text))
    dialog.answer(box, 'OK')
    check_saved_file(machine)
    check(not server_connects(machine)[0], 'the server connects before its user exists')

    # Create with the cluster's administrator.
    dialog.field(1010, ADMIN)
    keys('Tab')
    type_text(ADMIN_PASSWORD)
    poll('Create to come on', lambda: w.enabled(1012))
    click(w.control(1012))
    icon, created, box = dialog.box('created')
    check((icon, created) == ('Information', CREATED), 'Create on an empty server showed %s: %r' % (icon, created))
    dialog.answer(box, 'OK')
    check_database(machine)

    # Again: the schema is there at its version, only the user step runs.
    click(w.control(1012))
    icon, again, box = dialog.box('created-again')
    check((icon, again) == ('Information', USER_ONLY), 'the second Create showed %s: %r' % (icon, again))
    dialog.answer(box, 'OK')
    check(version(machine) == '39', 'the second Create changed the schema')

    # A schema an update leads from is updated only when the question is
    # answered with OK; one no update leads from is left as it is.
    set_version(machine, '37')
    click(w.control(1012))
    icon, text, box = dialog.box('create-asks-to-update')
    check(text == ASK_UPDATE, 'Create over version 37 asks %r' % text)
    dialog.answer(box, 'Cancel')
    check(version(machine) == '37', 'Cancel changed the schema')
    set_version(machine, '29')
    click(w.control(1012))
    icon, text, box = dialog.box('create-refuses-update')
    check((icon, text) == ('Warning', NO_UPDATE), 'Create over version 29 showed %s: %r' % (icon, text))
    dialog.answer(box, 'OK')
    check(version(machine) == '29', 'Create changed a schema no update leads from')

    # Escape closes the dialog; the program ends cleanly.
    focus_window('Wrenfold')
    keys('Escape')
    try:
        status = dialog.process.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Failure('the program did not end after Escape')
    check(status == 0, 'the program ended with %s' % status)
    with open(dialog.log) as log:
        text = log.read()
    check('ERROR: AddressSanitizer' not in text and 'runtime error:' not in text, 'sanitizer report:\n' + text)


def check_saved_file(machine):
    text = config_bytes(machine).decode()
    check(SERVER_PASSWORD not in text, 'the password is in the file in plain text')
    saved = ET.fromstring(text)
    original = ET.fromstring(ORIGINAL_CONFIG)
    db = saved.find('Properties/DB')
    check(db is not None, 'no DB element after saving')
    check('userName' not in db.attrib, 'userName is still there: %r' % db.attrib)
    check(db.get('dataSource') == machine.pg and db.get('schemaName') == SCHEMA,
          'saved %r' % ((db.get('dataSource'), db.get('schemaName')),))
    check(db.get('userNameEx') and db.get('userPassword'), 'the protected values are missing: %r' % db.attrib)
    rest = {k: v for k, v in db.attrib.items()
            if k not in ('userNameEx', 'userPassword', 'dataSource', 'schemaName')}
    check(rest == {'type': '2', 'poolSize': '4'}, 'other attributes changed: %r' % rest)
    # Everything but the DB element as it was (the XML layer keeps no
    # whitespace between elements; names, attributes and texts it keeps).
    for element in (saved, original):
        element.find('Properties').remove(element.find('Properties/DB'))
        for node in element.iter():
            node.text = (node.text or '').strip() or None
            node.tail = (node.tail or '').strip() or None
    check(ET.tostring(saved) == ET.tostring(original), 'the rest of the file changed:\n' + text)

    # The server's own reading of the file.
    secret = os.path.join(machine.root, 'typed.pw')
    with open(os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as out:
        out.write(SERVER_PASSWORD + '\n')
    try:
        done = subprocess.run([os.path.join(machine.bin, 'xvfb_fixture'), 'check-config', CONFIG_WIN, SERVER_USER,
                               secret], env=machine.env, capture_output=True, text=True)
    finally:
        os.remove(secret)
    check(done.returncode == 0, 'the server reads other credentials:\n' + done.stdout + done.stderr)
    check('DATA_SOURCE=%s\n' % machine.pg in done.stdout and 'SCHEMA=%s\n' % SCHEMA in done.stdout,
          'the server reads:\n' + done.stdout)


def server_connects(machine):
    """Whether the server's own connection pool gets into the database with
    what the file holds."""
    done = subprocess.run([os.path.join(machine.bin, 'xvfb_fixture'), 'connect', CONFIG_WIN], env=machine.env,
                          capture_output=True, text=True)
    return done.returncode == 0 and 'CONNECTED=1' in done.stdout, done.stdout + done.stderr


def version(machine):
    return machine.query(SCHEMA, "select value from dbo.config_value where name = 'SCHEMA_VERSION'")


def set_version(machine, value):
    machine.query(SCHEMA, "update dbo.config_value set value = '%s' where name = 'SCHEMA_VERSION'" % value)


def check_database(machine):
    check(version(machine) == '39', 'the schema is at %r' % version(machine))
    check(machine.query('postgres', "select rolcanlogin from pg_roles where rolname = '%s'" % SERVER_USER) == 't',
          'no login %s' % SERVER_USER)
    check(machine.query(SCHEMA, "select name from dbo.sysusers where name = '%s' and issqlrole = 0" % SERVER_USER)
          == SERVER_USER, 'no dbo.sysusers row for %s' % SERVER_USER)
    member = machine.query('postgres', "select r.rolname from pg_auth_members m join pg_roles r on r.oid = m.roleid "
                                       "join pg_roles u on u.oid = m.member where u.rolname = '%s'" % SERVER_USER)
    check(member == 'VT7SERVER', '%s is a member of %r' % (SERVER_USER, member))
    # The saved credentials are the ones the database takes.
    read = machine.query(SCHEMA, "select value from dbo.config_value where name = 'SCHEMA_VERSION'",
                         user=SERVER_USER, password=SERVER_PASSWORD)
    check(read == '39', 'the server user reads %r' % read)
    connected, output = server_connects(machine)
    check(connected, 'the server does not connect with the saved credentials:\n' + output)


if __name__ == '__main__':
    sys.exit(main())
