"""What the end-to-end scripts of this folder share: where the sources are,
their failure, running a command, waiting for a condition, and the processes
still alive that name a text (a root's servers, left behind or not)."""
import os
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, '..', '..', '..'))
SCRIPTS = os.path.join(SOURCE, 'scripts')
ADMINISTRATORS = 'S-1-5-32-544'


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def run(args, env, timeout=300, cwd=None):
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


def wait_for(predicate, seconds, step=0.2):
    """The predicate's first true answer within the seconds, else its last."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        result = predicate()
        if result:
            return result
        time.sleep(step)
    return predicate()


def alive(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(')') + 2:][:1] != 'Z'


def processes_naming(text):
    """The pids whose command line names the text (other than this one's)."""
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
