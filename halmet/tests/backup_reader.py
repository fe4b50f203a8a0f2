#!/usr/bin/python3
"""An independent reader and writer of the provider's backup files.

  backup_reader.py dump FILE              prints the file as lines of text
  backup_reader.py write CONTENTS FILE    writes a backup file from a JSON description of its contents

The dump uses the schema document only to know each table's column count
and types; everything else comes from the bytes. Any departure from the
layout ends the program with status 1 and a line on stderr.
"""

import json
import struct
import sys
import xml.etree.ElementTree as ET

MAGIC = b"BDBDBHC"
ANSI = "cp1252"
INTEGER_TYPES = ("int", "numeric", "date", "datetime")
TEXT_TYPES = ("nvarchar", "nchar", "ntext")


def fail(text):
    sys.stderr.write("backup_reader: " + text + "\n")
    sys.exit(1)


def dump(path):
    data = open(path, "rb").read()
    if len(data) < 40:
        fail("short header")
    header_size, magic, reserved1, version, reserved2, info_length, reserved3, data_offset, identity_offset = \
        struct.unpack_from("<I7sBHHI4sQQ", data, 0)
    if magic != MAGIC:
        fail("magic")
    if reserved1 != 0 or reserved2 != 0 or reserved3 != b"\0\0\0\0":
        fail("reserved bytes")
    out = ["header %d %s %d info=%d" % (header_size, magic.decode(), version, info_length)]
    info = data[40:40 + info_length]
    if len(info) != info_length:
        fail("info past the end")
    out.append("info " + info.hex())
    schema_start = 40 + info_length
    if data_offset == 0 and identity_offset == 0:
        out.append("incomplete")
        return out
    if not (schema_start <= data_offset <= identity_offset <= len(data)):
        fail("offsets")
    schema_bytes = data[schema_start:data_offset]
    if len(schema_bytes) % 2:
        fail("schema length odd")
    schema_text = schema_bytes.decode("utf-16-le")
    if schema_text.startswith("\ufeff"):
        fail("byte-order mark")
    root = ET.fromstring(schema_text)
    if root.tag != "Backup":
        fail("document element " + root.tag)
    out.append("server " + root.find("Server").get("Version"))
    out.append("schema " + root.find("Schema").get("Name"))
    tables = {}
    order = []
    for table in root.find("Tables"):
        columns = [(c.tag, c.get("type"), int(c.get("length")), c.get("nullable")) for c in table]
        tables[table.tag] = columns
        order.append(table.tag)
        out.append("table %s %s" % (table.tag, ",".join("%s:%s:%d:%s" % c for c in columns)))

    position = data_offset
    record_names = []
    while position < identity_offset:
        end_offset, name_length = struct.unpack_from("<QI", data, position)
        name = data[position + 12:position + 12 + name_length].decode(ANSI)
        if len(name.encode(ANSI)) != name_length:
            fail("name past the end")
        position += 12 + name_length
        if not position <= end_offset <= identity_offset:
            fail("endOffset of " + name)
        record_names.append(name)
        out.append("record " + name)
        columns = tables.get(name)
        if columns is None:
            fail("record without schema: " + name)
        while position < end_offset:
            row = []
            for column in columns:
                (length,) = struct.unpack_from("<I", data, position)
                position += 4
                value = data[position:position + length]
                if len(value) != length or position + length > end_offset:
                    fail("value past the record")
                position += length
                kind = column[1]
                if length == 0:
                    row.append("NULL")
                elif kind in INTEGER_TYPES:
                    if length != 8:
                        fail("integer of %d bytes" % length)
                    row.append(str(struct.unpack("<q", value)[0]))
                elif kind in TEXT_TYPES:
                    row.append(repr(value.decode(ANSI)))
                else:
                    row.append("0x" + value.hex())
            out.append("row " + "|".join(row))
        if position != end_offset:
            fail("record overrun")
    if position != identity_offset:
        fail("data section overrun")
    if record_names != [n for n in order if n in record_names]:
        fail("records out of schema order")
    while position < len(data):
        (name_length,) = struct.unpack_from("<I", data, position)
        name = data[position + 4:position + 4 + name_length].decode(ANSI)
        position += 4 + name_length
        (last,) = struct.unpack_from("<q", data, position)
        position += 8
        out.append("identity %s %d" % (name, last))
    if position != len(data):
        fail("identity section overrun")
    return out


def write(contents_path, path):
    contents = json.load(open(contents_path, encoding="utf-8"))
    info = bytes.fromhex(contents.get("info", ""))
    root = ET.Element("Backup")
    ET.SubElement(root, "Server", Version=contents.get("server", "15.0.2000"))
    ET.SubElement(root, "Schema", Name=contents.get("schema", "dbo"))
    tables = ET.SubElement(root, "Tables")
    for table in contents["tables"]:
        element = ET.SubElement(tables, table["name"])
        for column in table["columns"]:
            ET.SubElement(element, column["name"], type=column["type"], length=str(column.get("length", 4)),
                          nullable=column.get("nullable", "1"))
    schema = ET.tostring(root, encoding="unicode").encode("utf-16-le")

    body = bytearray()
    data_offset = 40 + len(info) + len(schema)
    for table in contents["tables"]:
        start = data_offset + len(body)
        name = table["name"].encode(ANSI)
        record = bytearray(struct.pack("<QI", 0, len(name)) + name)
        for row in table["rows"]:
            for column, value in zip(table["columns"], row):
                if value is None:
                    record += struct.pack("<I", 0)
                elif column["type"] in INTEGER_TYPES:
                    record += struct.pack("<Iq", 8, value)
                elif column["type"] in TEXT_TYPES:
                    encoded = value.encode(ANSI)
                    record += struct.pack("<I", len(encoded)) + encoded
                else:
                    raw = bytes.fromhex(value)
                    record += struct.pack("<I", len(raw)) + raw
        struct.pack_into("<Q", record, 0, start + len(record))
        body += record
    identity_offset = data_offset + len(body)
    for name, last in contents.get("identities", []):
        encoded = name.encode(ANSI)
        body += struct.pack("<I", len(encoded)) + encoded + struct.pack("<q", last)
    header = struct.pack("<I7sBHHI4sQQ", 40, MAGIC, 0, 1, 0, len(info), b"\0" * 4, data_offset, identity_offset)
    with open(path, "wb") as f:
        f.write(header + info + schema + body)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "dump":
        sys.stdout.write("\n".join(dump(sys.argv[2])) + "\n")
    elif len(sys.argv) == 4 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3])
    else:
        fail(__doc__)


if __name__ == "__main__":
    main()
