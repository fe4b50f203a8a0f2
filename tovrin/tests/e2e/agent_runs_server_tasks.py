#!/usr/bin/env python3
"""The agent runs the management server's install tasks, end to end.

  agent_runs_server_tasks.py --bin BUILD_BIN_DIR [--keep]

A private Kerberos realm (scripts/krb5-kdc) holds the server SRV, the agent
computer PC1 and the administrator alice. scripts/full-server starts the
whole server in that realm with PC1 seeded as its agent; scripts/agent-root
makes PC1's machine root with Tovrin.exe running as its service, the
server's HTTPS port in its connect map. v1 of a test-built package
(scripts/make-distributive) is installed there with tovrin-task, then
velix-agent holds PC1's agent session under PC1's own keytab. Then:
  1. alice, a console of the machine's administrators, adds a "repair" task
     for PC1 ("ApplyZemTasks") after one of the package's files was deleted:
     the server's task manager sends "InstallCommand", the agent's local
     repair restores the file, "InstallCommandResult" completes the item
     (psql: dbo.taskitems) with the history of the engine's phases, which
     the agent's relay sent ("InstallCommandNotify") to the server that its
     directory store names, and the task's event record is in the server's
     event-log store (dbo.eventlogrec).
  2. "update" to v2 (carrying the next agent build, bin/next/Tovrin.exe)
     with a patch: both go into the repository by "ApplyZemRepository",
     which keeps plain files, so their trees are put beside them on the
     share. The share's network is down when the copy starts (netctl) and up
     again while the agent probes it; the agent replaces itself (753, its
     restart), installs v2 and the item completes with its history. The
     agent's root then holds v2's files, version value and installed-products
     record, the next agent build and the patch, which the engine applied
     after the upgrade from its copy of the packet.
  3. "installPatch" of a packet whose program fails (its description names
     a file below one of the product's files): the item fails with the
     agent's exception (its code), and the failure's alert is in the
     server's alert store (dbo.ua).
Exit 0 only when nothing is FAILING.

Every service it starts (KDC, PostgreSQL, slapd, servicehost, velix-scm with
the agent, velix-agent) is stopped again, also on failure.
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

from e2e_support import Failure, Registry, agent_trace, check, eventually, host_path, manifest, sha256

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, '..', '..', '..'))
SCRIPTS = os.path.join(SOURCE, 'scripts')
REALM = 'ALPHA.TEST'
SERVER_NAME = 'SRV'
SERVER = 'srv.alpha.test'
AGENT = 'PC1'
AGENT_RID = '1301'
# Consoles of the machine's administrators hold every console right but the
# agents' (0x80), which no console needs.
CONSOLE_SDDL = 'O:BAG:BAD:(A;;0x3F;;;BA)'
# A task waits this long at most; a hang, not a slow build.
TASK_LIMIT = 240


def fields_of(text):
    found = {}
    for line in text.splitlines():
        if '=' in line:
            key, value = line.split('=', 1)
            if key.isupper():
                found[key] = value
    return found


def run(args, env=None, timeout=180, check_rc=0):
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    if check_rc is not None and done.returncode != check_rc:
        raise Failure('%s: exit %d\n%s%s' % (' '.join(args), done.returncode, done.stdout, done.stderr))
    return done


class Road:
    """Everything the run starts, so that all of it is stopped again."""

    def __init__(self, work, bin_dir):
        self.work = work
        self.bin = bin_dir
        self.kdc = os.path.join(work, 'kdc')
        self.server_root = os.path.join(work, 'server')
        self.agent_root = os.path.join(work, 'agent')
        self.kdc_started = False
        self.server_started = False
        self.agent_started = False
        self.bridge = None
        self.bridge_log = os.path.join(work, 'velix-agent.log')
        self.server = {}
        self.kdc_env = {}

    def tool(self, name):
        return os.path.join(self.bin, name)

    # The realm, the server and the agent's root.
    def start(self):
        run([os.path.join(SCRIPTS, 'krb5-kdc'), 'start', self.kdc, '--realm', REALM, '--service', SERVER,
             '--computer', SERVER_NAME, '--computer', AGENT, '--owner', str(os.getpid())])
        self.kdc_started = True
        self.kdc_env = fields_of(open(os.path.join(self.kdc, 'env')).read())
        started = run([os.path.join(SCRIPTS, 'full-server'), 'start', self.server_root, '--bin', self.bin,
                       '--name', SERVER_NAME, '--kdc', self.kdc, '--agent', AGENT, AGENT_RID, '--task-check', '1',
                       '--console-sddl', CONSOLE_SDDL], timeout=300)
        self.server_started = True
        self.server = fields_of(started.stdout)
        check(self.server.get('AGENTS'), 'the seeded agent: %r' % started.stdout)
        # alice: one of the server machine's administrators, for the console.
        run([self.tool('full_server_prepare'), 'account', 'alice', '--group', 'S-1-5-32-544'],
            env=dict(os.environ, VELIX_ROOT=os.path.join(self.server_root, 'machine')))
        self.password_file = os.path.join(self.work, 'alice.pw')
        with open(os.open(self.password_file, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as f:
            f.write(self.kdc_env['PASSWORD'] + '\n')

        run([os.path.join(SCRIPTS, 'agent-root'), self.agent_root, '--bin', self.bin], env=self.agent_env())
        self.agent_started = True
        # PC1 of the server's domain, the server its directory store's, as
        # the relay of the engine's progress finds it.
        sid = self.agent_sid()
        run([self.tool('agent-root-prepare'), 'server', SERVER, 'ALPHA', 'alpha.test', sid[:sid.rfind('-')],
             AGENT_RID], env=self.agent_env())
        hosts = self.agent_host(r'C:\etc\hosts.velix')
        os.makedirs(os.path.dirname(hosts), exist_ok=True)
        with open(hosts, 'w') as f:
            f.write('%s:443 127.0.0.1:%s\n' % (SERVER, self.server['PORT']))

    def kerberos_env(self, computer):
        return {'KRB5_CONFIG': os.path.join(self.kdc, 'krb5.conf'),
                'KRB5_CLIENT_KTNAME': 'FILE:' + os.path.join(self.kdc, 'computer-%s.keytab' % computer),
                'KRB5CCNAME': 'MEMORY:' + computer, 'KRB5_KTNAME': 'FILE:/dev/null'}

    def agent_env(self):
        # The agent's root runs as PC1: its service and its relay take PC1's keytab.
        return dict(os.environ, VELIX_ROOT=self.agent_root, **self.kerberos_env(AGENT))

    def agent_host(self, windows):
        return host_path(self.agent_root, windows)

    def start_bridge(self):
        os.makedirs(self.agent_host(r'C:\BridgeOut'), exist_ok=True)
        log = open(self.bridge_log, 'a')
        self.bridge = subprocess.Popen([self.tool('velix-agent'), 'serve', '--server', SERVER, '--out', r'C:\BridgeOut',
                                        '--sid', self.agent_sid()], env=self.agent_env(), stdout=log,
                                       stderr=subprocess.STDOUT)
        log.close()
        check(eventually(lambda: 'session open' in self.bridge_text() or self.bridge.poll() is not None, 120)
              and self.bridge.poll() is None, 'velix-agent opens its session: %s' % self.bridge_text())

    def bridge_text(self):
        try:
            with open(self.bridge_log) as f:
                return f.read()
        except OSError:
            return ''

    def agent_sid(self):
        return self.server['AGENTS'].split(',')[0]

    def stop(self):
        # Each in turn, whatever the one before it did.
        steps = []
        if self.bridge is not None:
            steps.append(self.stop_bridge)
        if self.agent_started:
            steps.append(lambda: run([os.path.join(SCRIPTS, 'agent-root'), 'stop', self.agent_root, '--bin', self.bin],
                                     env=self.agent_env(), check_rc=None))
        if self.server_started:
            steps.append(lambda: run([os.path.join(SCRIPTS, 'full-server'), 'stop', self.server_root, '--bin',
                                      self.bin], check_rc=None, timeout=300))
        if self.kdc_started:
            steps.append(lambda: run([os.path.join(SCRIPTS, 'krb5-kdc'), 'remove', self.kdc], check_rc=None))
        for step in steps:
            try:
                step()
            except (subprocess.TimeoutExpired, OSError) as error:
                print('stopping: %s' % error)

    def stop_bridge(self):
        if self.bridge.poll() is None:
            self.bridge.send_signal(signal.SIGTERM)
            try:
                self.bridge.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.bridge.kill()
                self.bridge.wait()

    # The server's side.
    def sql(self, query):
        done = run([self.server['PSQL'], '-X', '-A', '-t', '-q', '-h', self.server['DATABASE_SOCKET'], '-p', '5432',
                    '-U', 'postgres', '-d', self.server['DATABASE'], '-c', query])
        return done.stdout.strip()

    def console(self, action, body, files=()):
        """One request of alice's console; the reply's action and body."""
        body_file = os.path.join(self.work, 'request.xml')
        with open(body_file, 'w', encoding='utf-8') as f:
            f.write(body)
        args = [self.tool('velix-session'), 'request', '--server', SERVER, '--connect',
                '127.0.0.1:%s' % self.server['PORT'], '--user', 'alice@' + REALM, '--password-file',
                self.password_file, '--action', action, '--body', body_file]
        for name, path in files:
            args += ['--attach', '%s=%s' % (name, path)]
        env = dict(os.environ, VELIX_ROOT=os.path.join(self.server_root, 'machine'),
                   KRB5_CONFIG=os.path.join(self.kdc, 'krb5.conf'), KRB5CCNAME='MEMORY:alice')
        done = run(args, env=env, timeout=200, check_rc=None)
        lines = done.stdout.split('\n', 1)
        check(done.returncode == 0 and lines[0] == 'Action: %s.Response' % action,
              '%s: exit %d\n%s%s' % (action, done.returncode, done.stdout, done.stderr))
        return lines[1] if len(lines) > 1 else ''

    def add_task(self, task_id, invoke):
        tasks = os.path.join(self.work, 'tasks-%s.xml' % task_id.strip('{}'))
        with open(tasks, 'w', encoding='utf-8') as f:
            f.write('<Tasks version="1.0"><Task action="add" id="%s" name="Task %s" category="install" '
                    'description="">%s<TaskItems><TaskItem objectId="%s" name="%s"/></TaskItems></Task></Tasks>'
                    % (task_id, task_id, invoke, self.agent_sid(), AGENT))
        self.console('ApplyZemTasks', '<ApplyZemTasks><Reference>tasks</Reference></ApplyZemTasks>',
                     [('tasks', tasks)])

    def item(self, task_id):
        return self.sql("select status || '|' || coalesce(item_context, '') from dbo.taskitems "
                        "where upper(task_id) = upper('%s')" % task_id)

    def history(self, task_id):
        """The item's records, oldest first: status/level/code/description."""
        return self.sql("select coalesce(string_agg(status || '/' || level || '/' || code || '/' || description, ';' "
                        "order by time_generated, code), '') from dbo.taskhistory where upper(task_id) = upper('%s')"
                        % task_id)

    def trace(self):
        try:
            with open(self.server['TRACE'], encoding='utf-8', errors='replace') as f:
                return f.read()
        except (OSError, KeyError):
            return ''

    def trace_mark(self):
        """Where the agent's trace ends now: the agent appends to it across
        its processes, so a wait looks only at what comes after its mark."""
        return len(self.agent_trace())

    def agent_trace_since(self, mark):
        return self.agent_trace()[mark:]

    def agent_trace(self):
        return agent_trace(self.agent_root)

def product_snapshot(road):
    registry = Registry(os.path.join(road.agent_root, 'registry.db'))
    try:
        return {'version': registry.value(r'SOFTWARE\dunmarrow\VtInstall', 'version'),
                'products': registry.subkeys(r'SOFTWARE\Velix\InstalledProducts')}
    finally:
        registry.close()


def reboot(road):
    run([os.path.join(SCRIPTS, 'reboot'), road.agent_root, '--bin', road.bin], env=road.agent_env(), timeout=300)
    wait_service(road, 'running')


def wait_service(road, state, seconds=90):
    run([road.tool('agent-root-prepare'), 'wait', 'Tovrin', state, str(seconds)], env=road.agent_env(),
        timeout=seconds + 30)


def install_v1(road):
    env = road.agent_env()
    dist = road.agent_host(r'C:\Dist1')
    run([os.path.join(SCRIPTS, 'make-distributive'), '--version', '1.0.0.1', '--components', '1,3', '--out', dist,
         '--servername', SERVER, '--bin', road.bin], env=env)
    # An interactive client's install waits for no logoff before it ends.
    done = run([road.tool('tovrin-task'), 'install', '--source', r'C:\Dist1', '--interactive'], env=env,
               timeout=TASK_LIMIT, check_rc=None)
    check(done.returncode == 0, 'v1 installed: %s%s' % (done.stdout, done.stderr))
    # The install asks for the machine's restart, and the agent runs again after it.
    reboot(road)
    product, files = manifest(dist)
    return product, files


SKIPPED = [
]
# Checks that fail today, with what was found.
FAILING = []

# An item's status: 1 running, 2 completed, 3 failed.
COMPLETED = '2'
FAILED = '3'


def repair_step(road, product, files):
    install_dir = road.agent_host(product.get('installDir'))
    victim_relative = sorted(files)[0]
    victim = os.path.join(install_dir, *victim_relative.split('/'))
    check(os.path.isfile(victim), 'v1 installed %s' % victim_relative)
    os.remove(victim)
    task = '{E2E10000-0000-4000-8000-000000000001}'
    # No reboot time-out: the agent asks for the restart and stops, rather
    # than waiting that long for alice to log off.
    mark = road.trace_mark()
    road.add_task(task, '<Invoke command="repair"><Repair/></Invoke>')
    # The agent took it (the item runs); a repair a server asks for waits for
    # the desktop's user to log off before it starts.
    check(eventually(lambda: road.item(task).startswith('1|'), TASK_LIMIT), 'the repair item runs: %r' % road.item(task))
    check(eventually(lambda: 'Initial:1, Current:1' in road.agent_trace_since(mark), TASK_LIMIT),
          'the repair waits for a logoff')
    run([road.tool('wtsctl'), 'logoff', '1'], env=road.agent_env())
    state = eventually(lambda: road.item(task).startswith(COMPLETED + '|') or road.item(task).startswith(FAILED + '|'),
                       TASK_LIMIT)
    check(road.item(task).startswith(COMPLETED + '|'),
          'the repair item completed: %r\n%s' % (road.item(task), road.bridge_text()))
    check(state and os.path.isfile(victim) and sha256(victim) == files[victim_relative], 'the repair restored the file')
    records = eventually(lambda: road.sql("select count(*) from dbo.eventlogrec where upper(clientsid) = upper('%s')"
                                          % road.agent_sid()) not in ('', '0'), 60)
    check(records, 'the task\'s event record in the server\'s store')
    # The engine's progress, relayed by the agent to the server its directory
    # store names: running records, the last one "finished" (status 2).
    history = road.history(task).split(';')
    check(len(history) >= 3 and history[0].startswith('1/') and history[-1].startswith('2/') and
          any('repaired' in record for record in history), 'the item\'s history of the agent\'s phases: %r' % history)
    wait_service(road, 'stopped')
    reboot(road)


def repository_folder(road):
    server_machine = dict(os.environ, VELIX_ROOT=os.path.join(road.server_root, 'machine'))
    repository = run([road.tool('full_server_prepare'), 'hostpath', 'C:\\Srv\\Repository'],
                     env=server_machine).stdout.strip()
    os.makedirs(repository, exist_ok=True)
    return repository


def share(road):
    """The server's repository share, as the agent's network reaches it."""
    if not getattr(road, 'shared', False):
        run([road.tool('netctl'), 'add', '\\\\%s\\ZemRepository' % SERVER, repository_folder(road)],
            env=road.agent_env())
        road.shared = True
    return '\\\\%s\\ZemRepository' % SERVER


def add_software(road, kind, version, build, name, path):
    reply = road.console('ApplyZemRepository',
                         '<ApplyZemRepository><SoftwareList><Software action="add" type="%s">'
                         '<Version version="%d" build="%d"/><References><Reference>%s</Reference>'
                         '</References></Software></SoftwareList></ApplyZemRepository>' % (kind, version, build, name),
                         [(name, path)])
    check('responseCode="OK"' in reply, 'the %s %d.%d is in the repository: %s' % (kind, version, build, reply))
    return os.path.join(repository_folder(road), kind, '%d.%d' % (version, build))


def update_step(road, product_v1):
    """v2, carrying the next agent build and a patch, through the share."""
    v2 = os.path.join(road.work, 'v2')
    run([os.path.join(SCRIPTS, 'make-distributive'), '--version', '1.0.0.2', '--components', '1,3', '--out', v2,
         '--servername', SERVER, '--bin', road.bin, '--agent', os.path.join(road.bin, 'next', 'Tovrin.exe'),
         '--patch', '1.0.0.3'], env=road.agent_env())
    share(road)
    install = add_software(road, 'install', 65538, 2, 'product.xml',
                           os.path.join(v2, 'setup', 'client', 'x64', 'product.xml'))
    packet = os.path.join(v2, 'tools', 'Brelmont', 'Patches', '1')
    patch = add_software(road, 'patch', 65538, 3, 'Info.xml', os.path.join(packet, 'Info.xml'))
    # The repository keeps plain files; the packages' trees go beside them,
    # as an administrator puts them on the share.
    shutil.copytree(v2, install, dirs_exist_ok=True)
    shutil.copytree(packet, patch, dirs_exist_ok=True)
    # alice at the desktop again: the upgrade's install waits for her to
    # log off before it ends (with nobody logged on, for a logon first).
    run([road.tool('wtsctl'), 'logon', '1', 'ALPHA\\alice'], env=road.agent_env())
    task = '{E2E10000-0000-4000-8000-000000000002}'
    # The share's network is cut when the copy starts and comes back while
    # the agent probes it.
    run([road.tool('netctl'), 'down', '\\\\%s\\ZemRepository' % SERVER], env=road.agent_env())
    mark = road.trace_mark()
    road.add_task(task, '<Invoke command="update"><Update><Version>65538</Version><Build>2</Build></Update>'
                        '<PatchList><Patch><Version>65538</Version><Build>3</Build></Patch></PatchList></Invoke>')
    check(eventually(lambda: 'CCopyJob::NetworkAvailable { 0}' in road.agent_trace_since(mark), TASK_LIMIT),
          'the copy finds the share down')
    run([road.tool('netctl'), 'up', '\\\\%s\\ZemRepository' % SERVER], env=road.agent_env())
    check(eventually(lambda: 'Initial:1' in road.agent_trace_since(mark), TASK_LIMIT), 'the update waits for the restart')
    run([road.tool('wtsctl'), 'logoff', '1'], env=road.agent_env())
    check(eventually(lambda: road.item(task)[:1] in (COMPLETED, FAILED), TASK_LIMIT),
          'the update item ends: %r\n%s' % (road.item(task), road.bridge_text()))
    check(road.item(task).startswith(COMPLETED + '|'), 'the update item completed: %r' % road.item(task))
    history = road.history(task).split(';')
    check(len(history) >= 3 and history[-1].startswith('2/'), 'the update\'s history: %r' % history)
    wait_service(road, 'stopped')
    reboot(road)

    # v2 in the agent's root: its files, values and record, the next agent
    # build in place of the old one, and the patch.
    product, files = manifest(v2)
    install_dir = road.agent_host(product.get('installDir'))
    for relative, digest in files.items():
        path = os.path.join(install_dir, *relative.split('/'))
        check(os.path.isfile(path) and sha256(path) == digest, 'v2 installed as its manifest says: %s' % relative)
    values = product_snapshot(road)
    check(values['version'] == '1.0.0.2', 'the version value: %r' % values)
    check(product.get('code').upper() in [p.upper() for p in values['products']], 'the installed-products record')
    agent = road.agent_host(r'C:\Program Files\Brelmont\Vantorel Agent\Tovrin.exe')
    check(sha256(agent) == sha256(os.path.join(road.bin, 'next', 'Tovrin.exe')), 'the agent replaced itself')
    patched = [os.path.join(base, name) for base, _, names in os.walk(install_dir) for name in names
               if name == 'patch-1.0.0.3.txt']
    check(patched, 'the update applied its patch: no patch-1.0.0.3.txt below %s' % install_dir)
    return v2


def broken_patch_step(road, v2):
    """A patch packet of the repository whose program fails (its description
    names a file below one of the product's files, which cannot be written):
    the item fails with the agent's exception, and its alert is in the
    server's store."""
    share(road)
    packet = os.path.join(road.work, 'broken-packet')
    shutil.copytree(os.path.join(v2, 'tools', 'Brelmont', 'Patches', '1'), packet)
    info = os.path.join(packet, 'Info.xml')
    with open(info) as f:
        text = f.read()
    check('patch-1.0.0.3.txt' in text, 'the packet\'s description names its file: %r' % text)
    text = text.replace('patch-1.0.0.3.txt', 'core/c1/module.dll/broken.txt').replace(
        'BuildMinor="3"', 'BuildMinor="7"')
    with open(info, 'w') as f:
        f.write(text)
    folder = add_software(road, 'patch', 65537, 7, 'Info.xml', info)
    shutil.copytree(packet, folder, dirs_exist_ok=True)
    # As for the update: the patch waits for alice at the desktop to log off.
    run([road.tool('wtsctl'), 'logon', '1', 'ALPHA\\alice'], env=road.agent_env())
    mark = road.trace_mark()
    task = '{E2E10000-0000-4000-8000-000000000003}'
    road.add_task(task, '<Invoke command="installPatch"><InstallPatch><PatchList><Patch><Version>65537</Version>'
                        '<Build>7</Build></Patch></PatchList></InstallPatch></Invoke>')
    check(eventually(lambda: 'Initial:1' in road.agent_trace_since(mark), TASK_LIMIT),
          'the patch waits for the restart')
    run([road.tool('wtsctl'), 'logoff', '1'], env=road.agent_env())
    check(eventually(lambda: road.item(task)[:1] in (COMPLETED, FAILED), TASK_LIMIT),
          'the patch item ends: %r\n%s' % (road.item(task), road.bridge_text()))
    alerts = eventually(lambda: road.sql("select count(*) from dbo.ua where upper(clientsid) = upper('%s')"
                                         % road.agent_sid()) not in ('', '0'), 60)
    check(alerts, 'the failed patch\'s alert in the server\'s store')
    check(road.item(task).startswith(FAILED + '|'), 'the broken patch fails its item: %r' % road.item(task))
    failure = road.sql("select coalesce(command_result, '') from dbo.taskitems where upper(task_id) = upper('%s')"
                       % task)
    check('Exception' in failure, 'the failed item keeps the agent\'s exception: %r' % failure)
    # The agent's critical notification fails the item first: its text is
    # that of the patch program's code (29, a write fault).
    text = re.search(r'<Text[^>]*>([^<]*)</Text>', failure)
    check(text is not None and text.group(1) == 'The system cannot write to the specified device.',
          'the exception carries the agent\'s text: %r' % failure)
    print('the failed item\'s result: %s' % failure[:300])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True)
    parser.add_argument('--keep', action='store_true', help='keep the work folder')
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin)
    work = tempfile.mkdtemp(prefix='agent-server-e2e-')
    # PostgreSQL runs as an unprivileged user, who must pass through it.
    os.chmod(work, 0o711)
    road = Road(work, bin_dir)
    failed = True
    started = time.monotonic()
    try:
        road.start()
        product, files = install_v1(road)
        road.start_bridge()
        repair_step(road, product, files)
        print('step repair: passed (%.0f s)' % (time.monotonic() - started))
        v2 = update_step(road, product)
        print('step update: done (%.0f s)' % (time.monotonic() - started))
        broken_patch_step(road, v2)
        print('step installPatch of a broken packet: done (%.0f s)' % (time.monotonic() - started))
        for step, why in SKIPPED:
            print('step %s: SKIPPED: %s' % (step, why))
        for step, why in FAILING:
            print('check %s: FAILING: %s' % (step, why))
        failed = bool(FAILING)
        print('agent runs server tasks: %s' % ('FAILED' if failed else 'passed'))
    except (Failure, subprocess.TimeoutExpired, OSError, KeyError) as error:
        print('--- velix-agent:')
        print(road.bridge_text()[-4000:])
        print('--- the agent trace, last lines:')
        print('\n'.join(road.agent_trace().splitlines()[-60:]))
        print('--- the server trace, last lines:')
        print('\n'.join(road.trace().splitlines()[-60:]))
        print('agent runs server tasks: FAILED: %s' % error)
    finally:
        road.stop()
        if not failed and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print('kept: %s' % work)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
