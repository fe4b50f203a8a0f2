#!/usr/bin/python3
"""An independent reader and writer of CSP item streams, for the tests.

Each item: a 24-byte little-endian header '<4sHHHHIQ' (magic b'FCSP',
version, reserved, options length, stream id length, data type, data length),
then the options, the name as UTF-16LE without terminator, and the data.

  csp_codec.py encode SPEC.json OUT
      SPEC is a list of items, each an object with
        "name"      text (default "")
        "type"      data type number (default 2)
        "version"   (default 1), "reserved" (default 0)
        "options"   hex text of the option bytes (default none)
        the data, one of: "data" (hex text), "text" (written as UTF-16LE),
                    "file" (a path whose bytes are copied in), "pattern" (that
                    many bytes of pattern() below); none: no data
  csp_codec.py decode IN OUT.json [DATA_DIR]
      Writes a list of the items read: name, type, version, reserved,
      options (hex), length, sha256 of the data, and, with DATA_DIR, the path
      of a file "item-N.bin" holding the data; and the data as hex when it is
      at most 4096 bytes. It prints one line per item as well:
      name|type|version|options|length|data hex or file path or sha256. A stream that ends inside an item, or a
      wrong magic, ends with status 2.
"""

import hashlib
import json
import struct
import sys

HEADER = struct.Struct('<4sHHHHIQ')
MAGIC = b'FCSP'
CHUNK = 1 << 20


def pattern(count):
    """count bytes of the pattern (i * 7 + 3) mod 251, i from 0, in chunks."""
    block = bytes((i * 7 + 3) % 251 for i in range(251))
    full, rest = divmod(count, 251)
    while full > 0:
        n = min(full, CHUNK // 251)
        yield block * n
        full -= n
    if rest:
        yield block[:rest]


def data_chunks(item):
    if 'data' in item:
        yield bytes.fromhex(item['data'])
    elif 'text' in item:
        yield item['text'].encode('utf-16-le')
    elif 'file' in item:
        with open(item['file'], 'rb') as f:
            while True:
                chunk = f.read(CHUNK)
                if not chunk:
                    break
                yield chunk
    elif 'pattern' in item:
        yield from pattern(int(item['pattern']))


def data_length(item):
    return sum(len(c) for c in data_chunks(item))


def encode(spec_path, out_path):
    with open(spec_path, encoding='utf-8') as f:
        items = json.load(f)
    with open(out_path, 'wb') as out:
        for item in items:
            name = item.get('name', '').encode('utf-16-le')
            options = bytes.fromhex(item.get('options', ''))
            out.write(HEADER.pack(MAGIC, item.get('version', 1), item.get('reserved', 0), len(options), len(name),
                                  item.get('type', 2), data_length(item)))
            out.write(options)
            out.write(name)
            for chunk in data_chunks(item):
                out.write(chunk)


def read_exact(f, count):
    data = f.read(count)
    if len(data) != count:
        print('the stream ends inside an item', file=sys.stderr)
        sys.exit(2)
    return data


def decode(in_path, out_path, data_dir=None):
    items = []
    with open(in_path, 'rb') as f:
        while True:
            head = f.read(HEADER.size)
            if not head:
                break
            if len(head) != HEADER.size:
                print('the stream ends inside a header', file=sys.stderr)
                sys.exit(2)
            magic, version, reserved, options_length, name_length, data_type, length = HEADER.unpack(head)
            if magic != MAGIC:
                print('wrong magic', file=sys.stderr)
                sys.exit(2)
            options = read_exact(f, options_length)
            name = read_exact(f, name_length).decode('utf-16-le', errors='surrogatepass')
            entry = {'name': name, 'type': data_type, 'version': version, 'reserved': reserved,
                     'options': options.hex(), 'length': length}
            digest = hashlib.sha256()
            sink = None
            if data_dir is not None:
                entry['file'] = '%s/item-%d.bin' % (data_dir, len(items))
                sink = open(entry['file'], 'wb')
            small = bytearray()
            left = length
            while left:
                chunk = f.read(min(left, CHUNK))
                if not chunk:
                    print('the stream ends inside an item', file=sys.stderr)
                    sys.exit(2)
                left -= len(chunk)
                digest.update(chunk)
                if sink:
                    sink.write(chunk)
                if length <= 4096:
                    small += chunk
            if sink:
                sink.close()
            if length <= 4096:
                entry['data'] = small.hex()
            entry['sha256'] = digest.hexdigest()
            items.append(entry)
            # One line per item for callers that read no JSON.
            print('%s|%d|%d|%s|%d|%s' % (name, data_type, version, options.hex(), length,
                                         entry.get('data', entry.get('file', entry['sha256']))))
    with open(out_path, 'w', encoding='utf-8') as out:
        json.dump(items, out, indent=1)


def main(argv):
    sys.stdout.reconfigure(encoding='utf-8', errors='backslashreplace')
    if len(argv) >= 3 and argv[0] == 'encode':
        encode(argv[1], argv[2])
    elif len(argv) >= 3 and argv[0] == 'decode':
        decode(argv[1], argv[2], argv[3] if len(argv) > 3 else None)
    else:
        print(__doc__, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
