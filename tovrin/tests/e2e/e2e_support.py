"""What the agent's end-to-end scripts share: their checks, and reading an
agent root's files, registry and trace as the stand-ins keep them."""

import hashlib
import os
import sqlite3
import time
import xml.etree.ElementTree as ET


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def eventually(predicate, limit=60, step=0.1):
    """The predicate's first true value within limit seconds, else its last."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        value = predicate()
        if value:
            return value
        time.sleep(step)  # between polls, not a wait for an outcome
    return predicate()


def host_path(root, windows):
    """A Windows path of the root's drives: C:\\x -> ROOT/c/x."""
    drive, rest = windows.split(':', 1)
    return os.path.join(root, drive.lower(), *[p for p in rest.split('\\') if p])


def agent_trace(root):
    """The agent's trace, which it appends to across its processes."""
    try:
        with open(host_path(root, r'C:\ProgramData\Brelmont\Vantorel\Logs\Tovrin.log'), encoding='utf-8',
                  errors='replace') as f:
            return f.read()
    except OSError:
        return ''


class Registry:
    """The root's registry, read as the stand-in keeps it (SQLite)."""

    def __init__(self, path):
        self.db = sqlite3.connect('file:%s?mode=ro' % path, uri=True, timeout=30)

    @staticmethod
    def text(blob):
        return bytes(blob).decode('utf-16-le').rstrip('\0')

    def key(self, path):
        key = 0
        for part in ['HKEY_LOCAL_MACHINE'] + path.split('\\'):
            found = None
            for kid, name in self.db.execute('select id, name from keys where parent = ?', (key,)):
                if self.text(name).lower() == part.lower():
                    found = kid
            if found is None:
                return None
            key = found
        return key

    def value(self, path, name):
        key = self.key(path)
        if key is None:
            return None
        for vname, vtype, data in self.db.execute('select name, type, data from vals where key = ?', (key,)):
            if self.text(vname).lower() == name.lower():
                return self.text(data) if vtype in (1, 2) else bytes(data)
        return None

    def subkeys(self, path):
        key = self.key(path)
        if key is None:
            return []
        return sorted(self.text(n) for (n,) in self.db.execute('select name from keys where parent = ?', (key,)))

    def close(self):
        self.db.close()


def manifest(distributive):
    """A package's product element and each member's SHA-256 by path."""
    tree = ET.parse(os.path.join(distributive, 'setup', 'client', 'x64', 'product.xml'))
    product = tree.getroot()
    files = {}
    for component in product.iter('component'):
        for entry in component.iter('file'):
            files[entry.get('path')] = entry.get('sha256')
    return product, files


def sha256(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()
