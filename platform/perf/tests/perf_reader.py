"""Reads a performance-counter provider's shared memory as another process
would and prints what it holds, one line per item:

  provider <guid> pid <pid>
  set <guid> provider <guid> type <instance type> counters <n> bytes <template bytes>
  counter <set guid> <id> type <type> attrib <attrib> size <size> detail <level> scale <scale> offset <offset>
  instance <set guid> id <id> name <name> bytes <block size>
  value <set guid> <counter id> <value>

Usage: perf_reader.py <shared-memory name>
"""
import mmap
import os
import struct
import sys
import uuid


def guid(data, at):
    return str(uuid.UUID(bytes_le=bytes(data[at:at + 16])))


def main(name):
    path = os.path.join('/dev/shm', name.lstrip('/'))
    with open(path, 'rb') as f:
        size = os.fstat(f.fileno()).st_size
        memory = mmap.mmap(f.fileno(), size, access=mmap.ACCESS_READ)
    if memory[0:8] != b'VxPerf1\0':
        sys.exit('not a provider: ' + name)
    pid, header_size, used = struct.unpack_from('<IIQ', memory, 24)
    print('provider', guid(memory, 8), 'pid', pid)
    templates = {}
    offset = header_size
    while offset < used:
        kind, length = struct.unpack_from('<II', memory, offset)
        payload = offset + 16
        if kind == 1:
            set_guid = guid(memory, payload)
            count, instance_type = struct.unpack_from('<II', memory, payload + 32)
            print('set', set_guid, 'provider', guid(memory, payload + 16), 'type', instance_type,
                  'counters', count, 'bytes', length)
            counters = []
            for i in range(count):
                at = payload + 40 + 32 * i
                cid, ctype, attrib, csize, detail, scale, coffset = struct.unpack_from('<IIQIIiI', memory, at)
                counters.append((cid, csize, coffset))
                print('counter', set_guid, cid, 'type', ctype, 'attrib', attrib, 'size', csize, 'detail', detail,
                      'scale', scale, 'offset', coffset)
            templates[set_guid] = counters
        elif kind == 2:
            set_guid = guid(memory, payload)
            block_size, instance_id, name_offset, name_size = struct.unpack_from('<IIII', memory, payload + 16)
            raw = memory[payload + name_offset:payload + name_offset + name_size]
            text = raw.decode('utf-16-le').rstrip('\0')
            print('instance', set_guid, 'id', instance_id, 'name', text, 'bytes', block_size)
            for cid, csize, coffset in templates[set_guid]:
                value, = struct.unpack_from('<I' if csize == 4 else '<Q', memory, payload + 32 + coffset)
                print('value', set_guid, cid, value)
        offset = payload + ((length + 7) & ~7)


if __name__ == '__main__':
    main(sys.argv[1])
