#!/usr/bin/env python3
"""Seeds the directory for the report plug-ins' tests and says what each
report must hold.

Writes OUT/plugins.ldif (identifiers below OU=FerovinUei, computers below
OU=LusmereWs of the base) and OUT/expect_<case>.xml, the whole report each
case of the tests must write, computed here from the same data by the rules
the reports follow. Only the standard library: struct packs the binary
values.

Also OUT/request_<case>.xml, the request of each case as a console sends
it for a server report.

Usage: plugin_seed.py OUT DOMAIN_SID BASE_DN DOMAIN_DNS_NAME FLAT_NAME UTC_OFFSET_HOURS HOST PORT
"""

import base64
import datetime
import struct
import sys
from xml.sax.saxutils import escape, quoteattr

OUT, DOMAIN_SID, BASE, DNS_NAME, FLAT, UTC_OFFSET, HOST, PORT = sys.argv[1:9]
UTC_OFFSET = int(UTC_OFFSET)

# The accounts the test registers in the account store; anything else maps
# to nobody.
ACCOUNTS = {500: "Administrator", 1101: "alice", 1102: "bob", 1103: "carol"}


def sid_bytes(rid, domain=DOMAIN_SID):
    parts = [int(p) for p in domain.split("-")[1:]]
    revision, authority, subs = parts[0], parts[1], parts[2:] + [rid]
    return (struct.pack("<BB", revision, len(subs)) + authority.to_bytes(6, "big") +
            b"".join(struct.pack("<I", s) for s in subs))


def account_text(rid):
    return FLAT + "\\" + ACCOUNTS[rid] if rid in ACCOUNTS else None


# --- identifier vocabulary --------------------------------------------------

TYPE_NAMES = {
    0x00000001: "IButton", 0x00000002: "EToken", 0x00000003: "SmartCard", 0x00000004: "Floppy",
    0x00000006: "RuToken", 0x00000007: "EtokenSC", 0x00000008: "Jacarta", 0x00000009: "ESMART",
    0x00010001: "IButton1990", 0x00020001: "IButton1991", 0x00030001: "IButton1992",
    0x00040001: "IButton1993", 0x00050001: "IButton1994", 0x00060001: "IButton1995",
    0x00070001: "IButton1996", 0x00010002: "ETokenR2", 0x00020002: "ETokenPro",
    0x00030002: "ETokenPro_Java", 0x00010007: "EtokenSCPro", 0x00020007: "EtokenSCJava",
    0x00010006: "RuToken10", 0x00020006: "RuToken20", 0x00040006: "RuTokenEcp",
    0x00080006: "RuTokenLite", 0x00010004: "Floppy3I", 0x00020004: "Floppy5I",
    0x00040004: "Floppy8I", 0x00080004: "FloppyGenericRemovable",
}
CODES = {name: code for code, name in TYPE_NAMES.items()}

FAMILY_TEXTS = {1: "iButton", 2: "eToken", 7: "eToken smart card", 4: "Removable disk", 6: "ruToken",
                3: "Smart card", 8: "JaCarta", 9: "ESMART Token", 10: "Token of family 10",
                11: "Token of family 11", 12: "Token of family 12", 13: "Token of family 13"}
MODELS = {1: {1: "DS1990", 2: "DS1991", 3: "DS1992", 4: "DS1993", 5: "DS1994", 6: "DS1995", 7: "DS1996"},
          2: {1: "R2", 2: "Pro", 3: "Pro Java"}, 7: {1: "Pro", 2: "Pro Java"},
          4: {1: '3.5"', 2: '5.25"', 4: '8"'}}
FORMS = {1: "eight", 4: "eight", 2: "six", 7: "six"}


def hex_by_family(family, ident):
    number = struct.unpack("<Q", ident[:8])[0]
    width = {2: 12, 9: 12, 3: 8, 6: 8, 12: 8, 13: 14}.get(family, 16)
    return "%0*X" % (width, number)


def media_description(flags, code, ident):
    family, model = code & 0xFFFF, (code >> 16) & 0xFF
    parts = []
    if family in FAMILY_TEXTS:
        if flags & 1:
            parts.append(FAMILY_TEXTS[family])
        if flags & 2 and model in MODELS.get(family, {}):
            parts.append(MODELS[family][model])
        if flags & 4 and ident is not None:
            form = FORMS.get(family, "hex")
            if form == "eight":
                parts.append("%02X-%02X%02X%02X%02X%02X%02X-%02X" % tuple(reversed(ident[:8])))
            elif form == "six":
                parts.append("%02X %02X %02X %02X %02X %02X" % tuple(reversed(ident[:6])))
            else:
                parts.append(hex_by_family(family, ident))
    else:
        if flags & 1:
            parts.append("Unknown")
        if flags & 4 and ident is not None:
            parts.append(hex_by_family(family, ident))
    return " ".join(parts)


def display_class(code):
    if code == 0x00080004:
        return "flash"
    family = code & 0xFFFF
    if family == 4:
        return "floppy"
    if family in (2, 6, 7, 8, 9, 13):
        return "etoken"
    return "ibutton"


# --- the seed -----------------------------------------------------------------

ID8 = bytes.fromhex("0123456789ABCDEF")
ID_LOW = bytes.fromhex("0123456700000000")
LOCK = bytes(range(1, 41))

# (cn, rid, type, flags, size, id bytes, lock data)
ELIDS = [
    ("E01", 500, 0x00010001, 0x1, 8, ID8, None),
    ("E02", 500, 0x00020002, 0x200, 8, ID8, None),
    ("E03", 1101, 0x00010004, 0x201, 8, ID8, None),
    ("E04", 1101, 0x00020004, 0x400, 8, ID8, None),
    ("E05", 1101, 0x00080004, 0x0, 8, ID8, None),
    ("E06", 1101, 0x00000005, 0x1, 8, ID8, None),
    ("E07", 1102, 0x00000006, 0x0, 8, ID_LOW, LOCK),
    ("E08", 1102, 0x00070001, 0x8, 8, ID8, bytes(40)),
    ("E09", 1102, 0x00000003, 0x20, 20, bytes(range(0x10, 0x24)), None),
    ("E10", 1103, 0x00000009, 0x1, 8, ID_LOW[:6], None),
    ("E11", 1103, 0x0000000D, 0x10, 8, ID8, LOCK[:12]),
    ("E12", 9999, 0x00000001, 0x1, 8, ID8, None),
    ("E13", 9998, 0x00010001, 0x401, 8, ID8, None),
    ("E14", 1103, 0x00040006, 0x200, 8, ID_LOW, None),
]


# More identifiers than one reply page of the layer's tests holds: one user's
# 501 keys, listed in the order the search returns them.
MANY_ELIDS = [("M%03d" % i, 1103, 0x00010001, 0x1, 8, struct.pack("<Q", i + 1), None) for i in range(501)]
ELID_OUS = {"FerovinUei": ELIDS, "FerovinMany": MANY_ELIDS}


def b64(data):
    return base64.b64encode(data).decode()


def filetime(when):
    epoch = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
    return int((when - epoch).total_seconds()) * 10000000


SYNC_TIME = datetime.datetime(2024, 3, 5, 6, 7, 8, tzinfo=datetime.timezone.utc)


def sync_block(entries, crc=0x0000ABCD, declared=None, cut=0):
    """entries: (rid, type, flags, id bytes); declared: the count written."""
    count = len(entries) if declared is None else declared
    data = struct.pack("<IIQI", crc, 0, filetime(SYNC_TIME), count)
    for rid, code, flags, ident in entries:
        data += sid_bytes(rid).ljust(68, b"\0")
        data += struct.pack("<III", code, flags, len(ident)) + ident.ljust(16, b"\0") + bytes(40)
    return data[:len(data) - cut] if cut else data


# (cn, dNSHostName, agent, key info, plant number, sync block, registration, own objectSid rid)
COMPUTERS = [
    ("WS1", "abcdefghijklmnop.dom.example", True, b"\x01\x02", "SN-0001",
     sync_block([(1101, 0x00010001, 0x21, ID8), (9999, 0x00020002, 0x20, ID8), (1101, 0x00010004, 0x1, ID8)]),
     ("Sales", "Win", "Room 1", "17"), 2001),
    ("WS2", "abc.dom.example", True, b"\x01", "SN-0002", sync_block([]), None, 2002),
    ("WS3", "pc3.dom.example", True, b"\x01", "SN-0003", sync_block([(1102, 0x00010002, 0x0, ID8)]),
     ("", "Linux", "", ""), 2003),
    ("WS4", "pc4.dom.example", True, b"\x01", "SN-0004", None, None, 2004),
    ("WS5", "pc5.dom.example", True, None, None, None, None, 2005),
    ("WS6", "pc6.dom.example", True, b"\x01", "SN-0006",
     sync_block([(1103, 0x00000009, 0x1, ID_LOW), (1102, 0x00000006, 0x0, ID_LOW)], cut=30), None, 2006),
    ("WS7", "pc7.dom.example", True, b"\x01", "SN-0007", b"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", None, 2007),
    ("WS8", "pc8.dom.example", False, b"\x01", "SN-0008", sync_block([]), None, 2008),
    # Its product SID names no computer of the domain.
    ("WS9", "pc9.dom.example", True, None, None, None, None, 7777),
]


def elid_entries(ou, elids):
    out = ["dn: OU=%s,%s\nobjectClass: organizationalUnit\nou: %s\n" % (ou, BASE, ou)]
    for cn, rid, code, flags, size, ident, lock in elids:
        entry = ["dn: CN=%s,OU=%s,%s" % (cn, ou, BASE), "objectClass: dunmarrowVTUEI", "cn: " + cn,
                 "objectCategory: dunmarrowVTUEI", "dunmarrowVTUEIType: %d" % code,
                 "dunmarrowVTUEIFlags: %d" % flags, "dunmarrowVTUEISize: %d" % size,
                 "dunmarrowVTUEIId:: " + b64(ident), "dunmarrowVTUEIUserSID:: " + b64(sid_bytes(rid))]
        if lock is not None:
            entry.append("dunmarrowVTUEIAuthInfo:: " + b64(lock))
        out.append("\n".join(entry) + "\n")
    return out


def write_ldif():
    out = []
    for ou, elids in ELID_OUS.items():
        out += elid_entries(ou, elids)
    out.append("dn: OU=LusmereWs,%s\nobjectClass: organizationalUnit\nou: LusmereWs\n" % BASE)
    for cn, host, agent, key, plant, sync, reg, rid in COMPUTERS:
        entry = ["dn: CN=%s,OU=LusmereWs,%s" % (cn, BASE), "objectClass: computer",
                 "objectClass: dunmarrowVTComputer", "objectClass: dunmarrowDirectoryObject", "cn: " + cn,
                 "dNSHostName: " + host, "objectSid:: " + b64(sid_bytes(rid if rid != 7777 else 3009)),
                 "dunmarrowVTObjectSid:: " + b64(sid_bytes(rid)),
                 "dunmarrowVTComputerfAgent: " + ("TRUE" if agent else "FALSE")]
        if key is not None:
            entry.append("dunmarrowVTComputerQuisterKeyInfoImit:: " + b64(key))
        if plant is not None:
            entry.append("dunmarrowVTComputerQuisterPlantNumber: " + plant)
        if sync is not None:
            entry.append("dunmarrowVTComputerQuisterSyncData:: " + b64(sync))
        if reg is not None:
            for name, value in zip(("Departement", "System", "Location", "Number"), reg):
                if value:
                    entry.append("dunmarrowVTComputerRegWS%s: %s" % (name, value))
        out.append("\n".join(entry) + "\n")
    with open(OUT + "/plugins.ldif", "w", encoding="utf-8") as f:
        f.write("\n".join(out))


# --- expected reports ---------------------------------------------------------

class Xml:
    def __init__(self):
        self.parts = []

    def start(self, name, attrs=None):
        text = "".join(" %s=%s" % (k, quoteattr(v)) for k, v in sorted((attrs or {}).items()))
        self.parts.append("<%s%s>" % (name, text))

    def end(self, name):
        self.parts.append("</%s>" % name)

    def element(self, name, text="", attrs=None):
        self.start(name, attrs)
        self.parts.append(escape(text))
        self.end(name)

    def error(self, code):
        self.start("Error")
        self.element("Code", "%x" % code)
        self.element("Description", "*")
        self.end("Error")

    def text(self):
        return "".join(self.parts)


def frame(source, root, body):
    x = Xml()
    x.start("Report", {"version": "1.0"})
    x.start("Header")
    x.element("Source", "", {"type": "Subsystem", "result": "OK"})
    x.element("Subsystem", "", {"name": source, "reportTitle": root})
    x.end("Header")
    x.start("Body")
    x.start(root, {"version": "1.0"})
    return x.text() + body + "</%s></Body></Report>" % root


def ferovin_expect(case):
    types_text, password, keys, quister, all_elids, significant, names = case[:7]
    ou = case[7] if len(case) > 7 else "FerovinUei"
    if len(case) > 8:
        # No session to the server: the algorithm's Error alone.
        x = Xml()
        x.start("Users")
        x.error(1245)
        x.end("Users")
        return frame("Ferovin", "UsersElidInfo", x.text())
    if isinstance(names, str):
        names = {}
    all_types = types_text == "All"
    chosen = []
    if not all_types:
        chosen = [CODES[p] for p in types_text.split(";") if p and p in CODES]

    def shown(code, flags):
        if not (all_types or (code & 0xFFFF) in chosen or code in chosen):
            return False
        if all_elids:
            return True
        if flags & 0x1 and password:
            return True
        if flags & 0x600 and keys:
            return True
        if flags & 0x38:
            return quister
        return False

    users = {}
    for cn, rid, code, flags, size, ident, lock in ELID_OUS[ou]:
        record_id = ident[:16] if len(ident) == size else bytes(16)
        record_id = record_id.ljust(16, b"\0")
        flags &= ~0x8
        if lock and any(lock):
            flags |= 0x8
        type_name = TYPE_NAMES.get(code, "")
        if type_name and type_name in names:
            name = names[type_name] + " " + media_description(4, code, record_id)
        else:
            name = media_description(7 if code & 0x00FF0000 else 5, code, record_id)
        if len(name) >= 80:
            name = "-"
        text = account_text(rid) or "\\"
        users.setdefault(text, []).append((code, flags, name))

    x = Xml()
    x.start("Users")
    x.start("ElidNames")
    if all_types:
        x.start("Elid", {"elidName": "All", "elidDisplayName": "все"})
        x.end("Elid")
    else:
        for code in chosen:
            if code in (0x00020004, 0x00040004, 0x00020006):
                continue
            name = {0x00010004: "FloppyDisk", 0x00010006: "RuToken1020"}.get(code, TYPE_NAMES[code])
            display = names.get(name, media_description(3, code, None))
            x.start("Elid", {"elidName": name, "elidDisplayName": display})
            x.end("Elid")
    x.end("ElidNames")
    x.start("DomainUsers", {"domainName": DNS_NAME})
    for user in sorted(users, key=lambda u: u.encode("utf-16-be")):
        records = [r for r in users[user] if shown(r[0], r[1])]
        if not records:
            continue
        x.start("User")
        x.element("Name", user)
        x.start("UserElids")
        for code, flags, name in records:
            x.start("UserElid")
            x.element("Name", name)
            x.element("DisplayType", display_class(code))
            attrs = {}
            for attr, bit, category in (("password", 0x1, password), ("keyPresent", 0x200, keys),
                                        ("previousKeyPresent", 0x400, keys), ("integrationQuister", 0x8, quister),
                                        ("globalQuisterKey", 0x10, quister), ("adminQuisterKey", 0x20, quister)):
                if not significant or (category and flags & bit):
                    attrs[attr] = "true" if flags & bit else "false"
            if attrs:
                x.element("Flags", "", attrs)
            x.end("UserElid")
        x.end("UserElids")
        x.end("User")
    x.end("DomainUsers")
    x.end("Users")
    return frame("Ferovin", "UsersElidInfo", x.text())


def lusmere_expect(case):
    only_quister, registration, own_server = case[:3]
    if len(case) > 3:
        x = Xml()
        x.start("Workstations", {"domainName": DNS_NAME})
        x.error(1245)
        x.end("Workstations")
        return frame("Lusmere", "QuisterUserAccess", x.text())
    local = SYNC_TIME + datetime.timedelta(hours=UTC_OFFSET)
    x = Xml()
    x.start("Workstations", {"domainName": DNS_NAME})
    for cn, host, agent, key, plant, sync, reg, rid in COMPUTERS:
        if not agent or (only_quister and not key):
            continue
        if own_server and rid == 7777:
            continue
        short = host.split(".")[0][:15]
        x.start("Workstation", {"name": short, "isQuisterPresent": "true" if key else "false"})
        if registration:
            r = reg or ("", "", "", "")
            x.element("WorkstationInfo", "", {"department": r[0], "system": r[1], "location": r[2],
                                              "number": r[3]})
        if key:
            if sync:
                x.start("QuisterCard")
                x.start("QuisterInfo")
                x.element("SerialNumber", plant)
                if len(sync) >= 20:
                    x.element("LastSyncDate", local.strftime("%d.%m.%Y %H:%M:%S"))
                    x.element("CRC", "%X" % struct.unpack("<I", sync[:4])[0])
                else:
                    x.element("LastSyncDate", "#NaN#")
                    x.element("CRC", "#NaN#")
                x.end("QuisterInfo")
                x.start("Users")
                count = struct.unpack("<I", sync[16:20])[0] if len(sync) >= 20 else 0
                count = min(count, (len(sync) - 20) // 136) if len(sync) >= 20 else 0
                grouped = []
                for i in range(count):
                    entry = sync[20 + 136 * i: 20 + 136 * (i + 1)]
                    sid = entry[:68]
                    code, flags = struct.unpack("<II", entry[68:76])
                    ident = entry[80:96]
                    for known in grouped:
                        if known[0] == sid:
                            known[2].append((code, flags, ident))
                            break
                    else:
                        rid = struct.unpack("<I", sid[8 + 4 * 4: 8 + 4 * 5])[0]
                        grouped.append((sid, account_text(rid) or "#NaN#", [(code, flags, ident)]))
                for sid, text, elids in grouped:
                    x.start("User")
                    x.element("Name", text)
                    x.start("UserElids")
                    for code, flags, ident in elids:
                        x.start("UserElid")
                        x.element("Name", media_description(7, code, ident))
                        x.element("Flags", "", {"password": "true" if flags & 1 else "false",
                                                "adminQuisterKey": "true" if flags & 0x20 else "false"})
                        x.end("UserElid")
                    x.end("UserElids")
                    x.end("User")
                x.end("Users")
                x.end("QuisterCard")
            else:
                x.error(0xE6200006)
        x.end("Workstation")
    x.end("Workstations")
    return frame("Lusmere", "QuisterUserAccess", x.text())


# The cases the tests run; their requests are built by the tests from the
# same values.
FEROVIN_CASES = {
    # elidTypes, password, keys, quister, all, significant, display names
    "ferovin_all": ("All", False, False, False, True, False, {}),
    "ferovin_ibutton_password": ("IButton", True, False, False, False, False, {}),
    "ferovin_floppy_keys": ("Floppy3I;Floppy5I;Bogus", False, True, False, False, True, {}),
    "ferovin_quister_named": ("All", False, False, True, False, False,
                              {"RuToken": "Рутокен", "IButton1990": "Key <1990>"}),
    "ferovin_none": ("", True, True, True, True, False, {}),
    # A DTD in the display names: refused, so no display name applies.
    "ferovin_doctype": ("All", True, False, True, False, False,
                        '<!DOCTYPE Elids [<!ENTITY x "Pwned">]><Elids><Elid name="RuToken" displayName="&x;"/></Elids>'),
    # "All" only as written; any other spelling names no type.
    "ferovin_lower_all": ("all", True, True, True, True, False, {}),
    "ferovin_many": ("IButton", True, False, False, False, False, {}, "FerovinMany"),
    "ferovin_no_server": ("All", True, True, True, True, False, {}, "FerovinUei", "127.0.0.1"),
    "ferovin_mixed": ("SmartCard;ESMART;RuTokenEcp;RuToken10;Floppy;IButton1996", True, True, True, False, True,
                      {"FloppyDisk": "Дискета"}),
}
LUSMERE_CASES = {
    # showOnlyQuister, showRegistrationInfo, DN and server given
    "lusmere_all": (False, False, False),
    "lusmere_only_registration": (True, True, False),
    "lusmere_own_server": (False, True, True),
    "lusmere_no_server": (False, False, True, "127.0.0.1"),
}


def request(source, root, body):
    x = Xml()
    x.start("Report", {"version": "1.0"})
    x.start("Header")
    x.element("Request", "", {"type": "ZQServer"})
    x.element("Subsystem", "", {"name": source, "reportTitle": root})
    x.end("Header")
    x.start("Body")
    x.start(root, {"version": "1.0"})
    return '<?xml version="1.0" encoding="utf-8"?>' + x.text() + body + "</%s></Body></Report>" % root


def flag(value):
    return "True" if value else "false"


def ferovin_request(case):
    types_text, password, keys, quister, all_elids, significant, names = case[:7]
    ou = case[7] if len(case) > 7 else "FerovinUei"
    host = case[8] if len(case) > 8 else HOST
    x = Xml()
    x.element("Users", "", {"showLocalUsers": "true", "showDomainUsers": "true"})
    elids = Xml()
    if isinstance(names, str):
        elids.parts.append(names)
    else:
        elids.start("Elids")
        for name, display in names.items():
            elids.element("Elid", "", {"name": name, "displayName": display})
        elids.end("Elids")
    attrs = {"showOnlySignificantFlags": flag(significant), "showPasswordElid": flag(password),
             "showKeysElid": flag(keys), "showQuisterElid": flag(quister), "showAllElids": flag(all_elids),
             "elidTypes": types_text}
    if names:
        attrs["elids"] = elids.text()
    x.element("ElidInfo", "", attrs)
    x.element("LDAPServer", "", {"name": host, "port": PORT, "dn": "OU=%s,%s" % (ou, BASE)})
    return request("Ferovin", "UsersElidInfo", x.text())


def lusmere_request(case):
    only_quister, registration, own_server = case[:3]
    host = case[3] if len(case) > 3 else HOST
    x = Xml()
    x.element("Workstations", "", {"showOnlyQuister": flag(only_quister),
                                   "showRegistrationInfo": flag(registration), "grouping": "none"})
    server = {"dn": "OU=LusmereWs," + BASE}
    if own_server:
        server.update({"name": host, "port": PORT})
    x.element("LDAPServer", "", server)
    return request("Lusmere", "QuisterUserAccess", x.text())


def main():
    write_ldif()
    for cases, expect, make in ((FEROVIN_CASES, ferovin_expect, ferovin_request),
                                (LUSMERE_CASES, lusmere_expect, lusmere_request)):
        for name, case in cases.items():
            with open("%s/expect_%s.xml" % (OUT, name), "w", encoding="utf-8") as f:
                f.write(expect(case))
            with open("%s/request_%s.xml" % (OUT, name), "w", encoding="utf-8") as f:
                f.write(make(case))


main()
