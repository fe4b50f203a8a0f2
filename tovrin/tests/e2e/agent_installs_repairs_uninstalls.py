#!/usr/bin/env python3
"""The agent on a machine root of its own installs, repairs and removes a
product package through client tasks, end to end.

  agent_installs_repairs_uninstalls.py --bin BUILD_BIN_DIR

scripts/agent-root makes the root (the agent registered by Tovrin.exe /SCM
and running under velix-scm, alice logged on to session 1); the scripted
ZEMP server (scripts/zemp-test-server) stands for the management server the
package's response file names. Then, each with tovrin-task:
  1. an uninstall with nothing installed finds no engine in a local cache
     (0xE6000002) and leaves the service running; the status pipe gives the
     same result;
  2. a package whose last component's tarball lacks a member answers 1603
     and leaves no file, registry value or installed product behind; its
     text is in VtInstallError.xml beside the agent, and the failed install
     stops the service;
  3. an install of a package of components 1 and 3 (scripts/make-distributive)
     puts every file of the manifest under the install folder with its
     SHA-256, writes the product's registry values, its installed-products
     record and its local cache, shows the tray program /install then
     /postinstall, and waits for the restart while alice is logged on;
  4. alice logs off: the task ends with 0 (op 1, the distributive as its
     path), the restart is asked for, the agent's copy of the client folder
     is gone, and the server heard phases prepare, running and finished;
     after scripts/reboot the agent runs again, started by velix-scm;
  5. a second install answers 104 and stops the service;
  6. a repair (an interactive client's, which waits for no restart before
     it starts) restores a deleted file;
  7. an upgrade to a package one version up on a share (netctl), which
     carries the next build of the agent (bin/next/Tovrin.exe): the first
     run fetches it into the agent's cache, puts that program in
     place, ends with 753 and relaunches the agent with -restart, telling
     the integrity control (VticheckAPI's journal) of Tovrin.exe; the second
     run, in a new process of the new version, finds "Same modules", upgrades
     the product and restarts nothing of the agent; scripts/reboot then
     deletes the old program, left as Tovrin.exeold_;
  8. an uninstall, then scripts/reboot, leaves nothing of the product.

The agent root keeps the agent's trace across its processes, each line with
its process id.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile

from e2e_support import Failure, Registry, agent_trace, check, eventually, host_path, manifest, sha256

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, '..', '..', '..'))
SCRIPTS = os.path.join(SOURCE, 'scripts')
AGENT_FOLDER = os.path.join('c', 'Program Files', 'Brelmont', 'Vantorel Agent')
SERVER = 'server.test'
# A task waits this long at most; a hang, not a slow sanitised build.
TASK_LIMIT = 240


class Root:
    def __init__(self, path, bin_dir):
        self.path = path
        self.bin = bin_dir
        self.env = dict(os.environ, VELIX_ROOT=path)

    def host(self, windows):
        return host_path(self.path, windows)

    def run(self, args, timeout=TASK_LIMIT, check_rc=None):
        done = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check_rc is not None and done.returncode != check_rc:
            raise Failure('%s: exit %d, expected %d\n%s%s' % (' '.join(args), done.returncode, check_rc,
                                                             done.stdout, done.stderr))
        return done

    def tool(self, name):
        return os.path.join(self.bin, name)

    def task(self, *words, rc=None):
        done = self.run([self.tool('tovrin-task')] + list(words), check_rc=rc)
        return parse_result(done.stdout)

    def start_task(self, *words):
        return subprocess.Popen([self.tool('tovrin-task')] + list(words), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def wait_service(self, state, seconds=90):
        self.run([self.tool('agent-root-prepare'), 'wait', 'Tovrin', state, str(seconds)], check_rc=0,
                 timeout=seconds + 30)

    def reboot(self):
        self.run([os.path.join(SCRIPTS, 'reboot'), self.path, '--bin', self.bin], check_rc=0, timeout=300)

    def trace(self):
        return agent_trace(self.path)

    def registry(self):
        return Registry(os.path.join(self.path, 'registry.db'))


def parse_result(text):
    lines = text.splitlines()
    check(lines and lines[0].startswith('code '), 'no result printed: %r' % text)
    xml_start = text.find('<')
    return {'code': int(lines[0].split()[1]), 'text': text, 'xml': text[xml_start:] if xml_start >= 0 else ''}


def tree_snapshot(*folders):
    seen = {}
    for folder in folders:
        for base, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(base, name)
                seen[path] = sha256(path)
            seen[base] = 'folder'
    return seen


def product_snapshot(root):
    registry = root.registry()
    try:
        return {
            'version': registry.value(r'SOFTWARE\dunmarrow\VtInstall', 'version'),
            'localcache': registry.value(r'SOFTWARE\dunmarrow\VtInstall', 'localcache'),
            'installdir': registry.value(r'SOFTWARE\dunmarrow\VtInstall\core', 'installdir'),
            'products': registry.subkeys(r'SOFTWARE\Velix\InstalledProducts'),
        }
    finally:
        registry.close()


def lumisk_lines(root):
    try:
        with open(os.path.join(root.path, 'c', 'ProgramData', 'Lumisk', 'Lumisk.log'), 'rb') as f:
            return f.read().decode('utf-16-le').splitlines()
    except OSError:
        return []


def copy_folders(root):
    folder = os.path.join(root.path, AGENT_FOLDER)
    return [n for n in os.listdir(folder) if re.match(r'^\{[0-9A-Fa-f-]{36}\}$', n)]


def server_phases(log):
    phases = []
    try:
        with open(log) as f:
            for line in f:
                entry = json.loads(line)
                exchange = entry.get('exchange')
                if exchange and exchange.get('action') == 'InstallCommandNotify':
                    phases += re.findall(r'<Phase[^>]*>(\w+)</Phase>', exchange.get('body', ''))
    except OSError:
        pass
    return phases


def start_server(work, root):
    certs = os.path.join(work, 'certs')
    os.makedirs(certs)
    subprocess.run([sys.executable, os.path.join(SOURCE, 'platform', 'winhttp', 'tests', 'make_certs.py'), certs],
                   check=True, timeout=60)
    script = os.path.join(work, 'server.json')
    with open(script, 'w') as f:
        json.dump({'envelopes': os.path.join(SOURCE, 'quornel', 'tests')}, f)
    log = os.path.join(work, 'server.log')
    server = subprocess.Popen([os.path.join(SCRIPTS, 'zemp-test-server'), script, log,
                               os.path.join(certs, 'good.pem'), os.path.join(certs, 'good.key')],
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().strip())
    hosts = root.host(r'C:\etc\hosts.velix')
    os.makedirs(os.path.dirname(hosts), exist_ok=True)
    with open(hosts, 'w') as f:
        f.write('%s:443 127.0.0.1:%d\n' % (SERVER, port))
    return server, log


def make_distributive(root, folder, *extra, version='1.0.0.1'):
    root.run([os.path.join(SCRIPTS, 'make-distributive'), '--version', version, '--components', '1,3',
              '--out', root.host(folder), '--servername', SERVER, '--bin', root.bin] + list(extra), check_rc=0,
             timeout=120)
    return root.host(folder)


def drop_member(distributive):
    """Rewrites the last component's tarball without its first file."""
    payload = os.path.join(distributive, 'setup', 'client', 'x64', 'payload')
    name = sorted(os.listdir(payload))[-1]
    path = os.path.join(payload, name)
    with tarfile.open(path) as source:
        members = [(m, source.extractfile(m).read() if m.isfile() else None) for m in source.getmembers()]
    dropped = next(m.name for m, _ in members if m.isfile())
    with tarfile.open(path, 'w:gz') as target:
        for member, data in members:
            if member.name == dropped:
                continue
            if data is None:
                target.addfile(member)
            else:
                import io
                target.addfile(member, io.BytesIO(data))
    return dropped


def agent_starts(trace):
    """(process id, version, offset) of each start of the agent in its trace."""
    return [(m.group(1), m.group(2), m.start()) for m in
            re.finditer(r'\[([0-9A-F]+):[0-9A-F]+\] +Tovrin version (\d+\.\d+\.\d+\.\d+) compiled', trace)]


def version_tuple(text):
    return tuple(int(part) for part in text.split('.'))


def upgrade(root):
    agent_folder = os.path.join(root.path, AGENT_FOLDER)
    program = os.path.join(agent_folder, 'Tovrin.exe')
    next_program = os.path.join(root.bin, 'next', 'Tovrin.exe')
    # The package on a share, which the agent fetches into its cache.
    make_distributive(root, r'C:\Share\Dist3', '--agent', next_program, version='1.0.0.2')
    root.run([root.tool('netctl'), 'add', r'\\srv\dist', root.host(r'C:\Share')], check_rc=0)
    old_program = sha256(program)
    check(old_program != sha256(next_program), 'the next build is another program')
    before = root.trace()
    check(agent_starts(before), 'the running agent\'s start is traced: %r' % before[-2000:])
    old_pid, old_version, _ = agent_starts(before)[-1]

    task_id = '{0A0A0A0A-0000-4000-8000-000000000003}'
    # Interactive, as the repair: nobody is logged on to wait for.
    done = root.task('upgrade', '--source', r'\\srv\dist\Dist3', '--id', task_id, '--interactive', rc=0)
    check(' op="4"' in done['xml'] and 'code="0"' in done['xml'], 'the upgrade\'s result: %r' % done['text'])
    check('Vantorel Agent\\Cache\\%s\\setup' % task_id in done['xml'], 'upgraded from the fetched copy')
    check(not os.path.exists(os.path.join(agent_folder, 'Cache', task_id)), 'the fetched copy is gone')
    # A successful upgrade asks for the machine's restart: the service stops.
    root.wait_service('stopped')
    trace = root.trace()[len(before):]

    # Run one, in the old process: the program replaced, 753, the relaunch.
    first_end = trace.find('Task %s result 753' % task_id)
    check(first_end >= 0, 'the first run ends with 753')
    relaunch = trace.find('Tovrin.exe" -restart', first_end)
    check(relaunch >= 0, 'the agent is relaunched with -restart')
    journal = root.host(r'C:\ProgramData\Brelmont\Vticheck\PatchFiles.journal')
    check(os.path.isfile(journal), 'the integrity control\'s journal')
    with open(journal, encoding='utf-8', errors='replace') as f:
        check('Vantorel Agent\\Tovrin.exe' in f.read(), 'the journal names Tovrin.exe')

    # Run two, in a new process of the new program: the same modules, no
    # second relaunch, the product upgraded.
    starts = agent_starts(trace)
    check(len(starts) == 1, 'one new start of the agent: %r' % starts)
    new_pid, new_version, new_start = starts[0]
    check(new_start > relaunch, 'the new process starts after the relaunch')
    check(new_pid != old_pid, 'a new process: %s after %s' % (new_pid, old_pid))
    check(version_tuple(new_version) > version_tuple(old_version),
          'the new program\'s version: %s after %s' % (new_version, old_version))
    second = trace[new_start:]
    check('Same modules' in second, 'the second run finds the same modules')
    check('Task %s result 0' % task_id in second, 'the second run ends with 0')
    check('Tovrin.exe" -restart' not in second, 'no second relaunch')
    check(sha256(program) == sha256(next_program), 'Tovrin.exe is the next build')
    kept = os.path.join(agent_folder, 'Tovrin.exeold_')
    check(os.path.isfile(kept) and sha256(kept) == old_program, 'the old program waits as Tovrin.exeold_')
    check(not os.path.exists(program + 'old'), 'no Tovrin.exeold left')
    check(product_snapshot(root)['version'] == '1.0.0.2', 'the product\'s version: %r' % product_snapshot(root))

    # The restart deletes the old program, as scheduled; the new one runs.
    root.reboot()
    root.wait_service('running')
    check(not os.path.exists(kept) and not os.path.exists(program + 'old'), 'the old program is gone')
    check(sha256(program) == sha256(next_program), 'Tovrin.exe is still the next build')
    check(eventually(lambda: agent_starts(root.trace())[-1][1] == new_version, 30),
          'the restarted agent is the new program')


def scenario(root, server_log):
    dist = make_distributive(root, r'C:\Dist1')
    product, files = manifest(dist)
    install_dir = root.host(product.get('installDir'))
    cache = root.host(product.get('localCache'))

    # 1. Nothing installed: no engine in a local cache to uninstall with
    # (0xE6000002), and the service goes on.
    uninstall_id = '{0A0A0A0A-0000-4000-8000-000000000001}'
    first = root.task('uninstall', '--id', uninstall_id, rc=1)
    check(first['code'] & 0xFFFFFFFF == 0xE6000002, 'an uninstall of nothing: %r' % first['text'])
    status = root.task('status', uninstall_id, rc=1)
    check(status['xml'] == first['xml'] and first['xml'], 'the pipe gives the task\'s result: %r' % status['text'])

    # 2. A package whose payload lacks a member: 1603, and nothing of it is
    # left. (With the product installed the agent would refuse any install
    # with 104, so this comes first.)
    broken = make_distributive(root, r'C:\Dist2')
    dropped = drop_member(broken)
    watched = [install_dir, cache]
    files_before, values_before = tree_snapshot(*watched), product_snapshot(root)
    failed = root.task('install', '--source', r'C:\Dist2', rc=1)
    check(failed['code'] == 1603, 'the broken package: %r' % failed['text'])
    root.wait_service('stopped')
    check(tree_snapshot(*watched) == files_before, 'files as before the broken install')
    check(product_snapshot(root) == values_before, 'registry and products as before the broken install')
    errors = os.path.join(root.path, AGENT_FOLDER, 'VtInstallError.xml')
    check(os.path.isfile(errors), 'the install-errors file')
    with open(errors, 'rb') as f:
        raw = f.read()
    shown = raw.decode('utf-16') if raw[:2] in (b'\xff\xfe', b'\xfe\xff') else raw.decode('utf-8', 'replace')
    check('code="1603"' in shown and 'missing member "%s"' % dropped in shown,
          'the install-errors file holds the engine\'s text: %r' % shown)
    root.reboot()
    root.wait_service('running')

    # 3. The install, held at its restart wait while alice is logged on.
    mark = len(root.trace())
    install = root.start_task('install', '--source', r'C:\Dist1', '--id', '{0A0A0A0A-0000-4000-8000-000000000002}')
    check(eventually(lambda: 'CInstallerJob::WaitForReboot' in root.trace()[mark:], TASK_LIMIT),
          'the install reaches its restart wait')
    for relative, digest in files.items():
        path = os.path.join(install_dir, *relative.split('/'))
        check(os.path.isfile(path) and sha256(path) == digest, 'installed as the manifest says: %s' % relative)
    values = product_snapshot(root)
    check(values['version'] == product.get('version'), 'version value: %r' % values)
    check(values['installdir'] and values['localcache'], 'install folder and cache values: %r' % values)
    check(product.get('code').upper() in [p.upper() for p in values['products']], 'installed-products record')
    check(os.path.isfile(os.path.join(cache, 'Pendrel.dll')) or os.listdir(cache), 'the local cache')
    def tray_words():
        words = [line.split(' ', 1)[-1].strip() for line in lumisk_lines(root)]
        return words[words.index('/install'):] if '/install' in words else []
    # The post-install start is not waited for.
    check(eventually(lambda: '/postinstall' in tray_words(), 30),
          'the tray program: /install, then /postinstall: %r' % lumisk_lines(root))

    # 4. Alice logs off: the task ends, the restart is asked for.
    root.run([root.tool('wtsctl'), 'logoff', '1'], check_rc=0)
    out, err = install.communicate(timeout=TASK_LIMIT)
    check(install.returncode == 0, 'the install ends with 0: %s%s' % (out, err))
    result = parse_result(out)
    check(' op="1"' in result['xml'] and 'path="C:\\Dist1"' in result['xml'], 'result XML: %r' % result['xml'])
    root.wait_service('stopped')
    with open(os.path.join(root.path, 'system', 'shutdown.log')) as f:
        check('restart' in f.read(), 'a restart was asked for')
    check(not copy_folders(root), 'the copy of the client folder is gone: %r' % copy_folders(root))
    check(eventually(lambda: {'prepare', 'running', 'finished'} <= set(server_phases(server_log)), 30),
          'the server heard every phase: %r' % server_phases(server_log))
    root.reboot()
    root.wait_service('running')

    # 5. A second install: 104, and the service stops.
    again = root.task('install', '--source', r'C:\Dist1', rc=1)
    check(again['code'] == 104, 'a second install: %r' % again['text'])
    root.wait_service('stopped')
    root.reboot()
    root.wait_service('running')

    # 6. A repair restores a deleted file.
    victim_relative = sorted(files)[0]
    victim = os.path.join(install_dir, *victim_relative.split('/'))
    os.remove(victim)
    # Interactive: a repair by a client of the desktop waits for no restart
    # first (with nobody logged on it would wait for a logon and a logoff).
    repair = root.task('repair', '--interactive', rc=0)
    check(repair['code'] == 0, 'repair: %r' % repair['text'])
    check(os.path.isfile(victim) and sha256(victim) == files[victim_relative], 'the repair restored the file')
    root.wait_service('stopped')
    root.reboot()
    root.wait_service('running')

    # 7. The upgrade, then the restart it asks for.
    upgrade(root)

    # 8. Uninstall, restart: nothing of the product left.
    gone = root.task('uninstall', '--interactive', rc=0)
    check(gone['code'] == 0, 'uninstall: %r' % gone['text'])
    root.wait_service('stopped')
    root.reboot()
    root.wait_service('running')
    check(not os.path.exists(install_dir) or not any(files for _, _, files in os.walk(install_dir)),
          'no installed file left')
    check(not os.path.exists(cache), 'no local cache left')
    left = product_snapshot(root)
    check(left['version'] is None and left['installdir'] is None and left['localcache'] is None,
          'no registry value left: %r' % left)
    check(product.get('code').upper() not in [p.upper() for p in left['products']], 'no installed-products record')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True)
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin)
    work = tempfile.mkdtemp(prefix='agent-e2e-')
    root = Root(os.path.join(work, 'root'), bin_dir)
    server = None
    failed = True
    try:
        root.run([os.path.join(SCRIPTS, 'agent-root'), root.path, '--bin', bin_dir], check_rc=0, timeout=180)
        server, server_log = start_server(work, root)
        scenario(root, server_log)
        failed = False
        print('agent end to end: passed')
    except (Failure, subprocess.TimeoutExpired) as error:
        print('--- the agent trace, last lines:')
        print('\n'.join(root.trace().splitlines()[-80:]))
        print('agent end to end: FAILED: %s' % error)
    finally:
        subprocess.run([os.path.join(SCRIPTS, 'agent-root'), 'stop', root.path, '--bin', bin_dir], env=root.env,
                       capture_output=True, timeout=180)
        if server is not None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                server.kill()
        if not failed:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print('kept: %s' % work)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
