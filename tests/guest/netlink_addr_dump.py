#!/usr/bin/env python3
"""The IPv4 address dump decoded on the build machine: boots an image whose
first program prints each routing-netlink message of an address dump as an
"addr-dump:" line of hexadecimal bytes, and the interface ioctls' view of
each device as "addr-ioctl: INDEX NAME ADDRESS NETMASK" lines. Every
message must decode as a well-formed address message (header, 8-byte body,
4-byte aligned attributes within the message), and every device the ioctls
name must have its address, prefix and label in the dump; the program's
verdict must be "N passed, 0 failed".

    netlink_addr_dump.py [--timeout S] -- RUN-QEMU-ARGUMENTS...
"""
import ipaddress
import struct
import sys

from qemu_session import driver_arguments, follow_log, log_failures, report
from scratch import finish, scratch_dir

NEW_ADDR = 20
MULTI = 0x2
ATTRS = {1: "address", 2: "local", 3: "label", 4: "broadcast", 5: "anycast"}


def decode(raw):
    """An address message as a dict, or a string saying what is wrong."""
    if len(raw) < 24:
        return "message of %d bytes" % len(raw)
    length, mtype, flags, seq, port = struct.unpack_from("<IHHII", raw)
    if length != len(raw):
        return "length field %d for %d bytes" % (length, len(raw))
    if mtype != NEW_ADDR or not flags & MULTI:
        return "type %d flags %#x" % (mtype, flags)
    family, prefix, aflags, scope, index = struct.unpack_from("<BBBBi", raw, 16)
    if family != 2 or prefix > 32 or not aflags & 0x80:
        return "body family %d prefix %d flags %#x" % (family, prefix, aflags)
    msg = {"index": index, "prefix": prefix, "scope": scope}
    off = 24
    while off < length:
        if off + 4 > length:
            return "attribute header cut at %d" % off
        alen, atype = struct.unpack_from("<HH", raw, off)
        if alen < 4 or off + alen > length:
            return "attribute %d of length %d at %d" % (atype, alen, off)
        data = raw[off + 4:off + alen]
        name = ATTRS.get(atype)
        if name is None:
            return "unknown attribute %d" % atype
        if name == "label":
            msg[name] = data.split(b"\0")[0].decode("latin-1")
        elif len(data) != 4:
            return "%s of %d bytes" % (name, len(data))
        else:
            msg[name] = str(ipaddress.IPv4Address(data))
        off += (alen + 3) & ~3
    if off != length:
        return "attributes end at %d of %d" % (off, length)
    return msg


def main(argv):
    p, own, qemu_args = driver_arguments(argv, __doc__, 90)
    args = p.parse_args(own)
    text = follow_log("address dump", args, qemu_args, scratch_dir(prefix="vemox-addrdump-"))
    failures = log_failures(text)
    messages, devices, count = [], [], None
    for line in text.splitlines():
        if line.startswith("addr-dump: end "):
            count = int(line.split()[2])
        elif line.startswith("addr-dump:"):
            m = decode(bytes.fromhex(line[len("addr-dump:"):].strip()))
            if isinstance(m, str):
                failures.append("undecodable message: " + m)
            else:
                messages.append(m)
        elif line.startswith("addr-ioctl: "):
            index, name, addr, mask = line.split()[1:5]
            devices.append((int(index), name, addr, ipaddress.IPv4Network("0.0.0.0/" + mask).prefixlen))
    if count is None or count != len(messages) + sum(1 for f in failures if f.startswith("undecodable")):
        failures.append("dump of %s messages, %d lines" % (count, len(messages)))
    if not devices:
        failures.append("no addr-ioctl lines")
    for index, name, addr, prefix in devices:
        match = [m for m in messages if m["index"] == index and m.get("local") == addr and
                 m["prefix"] == prefix and m.get("label") == name]
        if len(match) != 1:
            failures.append("%s %s/%d (index %d): %d messages in %s" % (name, addr, prefix, index, len(match), messages))
    print("address dump: %d messages decoded" % len(messages))
    return report(text, failures, "address dump checks passed")


if __name__ == "__main__":
    sys.exit(finish(main(sys.argv[1:])))
