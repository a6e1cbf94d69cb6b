#!/usr/bin/env python3
"""Writes the disk images the partition-table tests read. Tables that sfdisk
and parted write come with NAME.expect, one line "number start size type" per
partition as the tool itself reports it (the oracle). Formats no tool writes
here (BSD, UnixWare and Solaris slices inside MS-DOS partitions, the disk-
manager variants, crafted Macintosh maps and extended chains) are written
byte by byte; their tests state what they expect.

usage: make_partition_images.py OUTDIR"""
import json
import os
import struct
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
MB = 1 << 20
# sfdisk and parted live in the administrator's directories.
os.environ["PATH"] += ":/usr/sbin:/sbin"


def path(name):
    return os.path.join(out, name + ".img")


def blank(name, size=16 * MB):
    with open(path(name), "wb") as f:
        f.truncate(size)


def run(*cmd, stdin=None):
    return subprocess.run(cmd, input=stdin, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout


def sfdisk(name, script, size=16 * MB):
    blank(name, size)
    run("sfdisk", "-q", "--no-reread", "--no-tell-kernel", path(name), stdin=script)
    table = json.loads(run("sfdisk", "-J", path(name)))["partitiontable"]
    with open(os.path.join(out, name + ".expect"), "w") as f:
        for p in table.get("partitions", []):
            num = int(p["node"][len(path(name)):])
            f.write("%d %d %d %s\n" % (num, p["start"], p["size"], p["type"]))


def parted(name, label, parts, size=16 * MB):
    blank(name, size)
    cmd = ["parted", "-s", path(name), "mklabel", label]
    for start, end in parts:  # only the Macintosh map names its partitions
        cmd += ["mkpart"] + (["p"] if label == "mac" else []) + ["ext2", start, end]
    run(*cmd)
    with open(os.path.join(out, name + ".expect"), "w") as f:
        for line in run("parted", "-m", "-s", path(name), "unit", "s", "print").splitlines()[2:]:
            num, start, _end, size_s = line.split(":")[:4]
            f.write("%s %s %s 0\n" % (num, start.rstrip("s"), size_s.rstrip("s")))


def patch(name, offset, data):
    with open(path(name), "r+b") as f:
        f.seek(offset)
        f.write(data)


def entry(ptype, start, count, boot=0, chs_start=(0, 2, 0), chs_end=(0, 2, 0)):
    return struct.pack("<BBBBBBBBII", boot, chs_start[0], chs_start[1], chs_start[2], ptype,
                       chs_end[0], chs_end[1], chs_end[2], start, count)


def mbr(entries, sector=0, name=None):
    """Writes a table of up to four entries at a sector, with its 0xAA55."""
    table = b"".join(entries).ljust(64, b"\0")
    patch(name, sector * 512 + 0x1be, table + b"\x55\xaa")


# --- Tables from sfdisk (MS-DOS) and parted (Sun, Macintosh).
sfdisk("dos-basic", "label: dos\n"
       "start=2048,size=4096,type=83\nstart=6144,size=4096,type=fd\n"
       "start=10240,size=2048,type=86\nstart=12288,type=5\n"
       "size=2048,type=83\nsize=4096,type=fd\nsize=2048,type=82\n")
sfdisk("dos-two-primaries", "label: dos\n"
       "start=2048,size=2048,type=83\nstart=4096,size=2048,type=83\n"
       "start=6144,type=f\nsize=2048,type=83\n")
sfdisk("dos-many-logicals", "label: dos\nstart=2048,type=5\n" + "size=1024,type=83\n" * 12,
       size=64 * MB)
sfdisk("dos-empty", "label: dos\n")
parted("sun", "sun", [("1MiB", "4MiB"), ("4MiB", "8MiB")])
parted("mac", "mac", [("1MiB", "4MiB"), ("4MiB", "8MiB")])

# A Sun label whose words no longer exclusive-or to 0.
with open(path("sun"), "rb") as f:
    sun = bytearray(f.read(512))
sun[100] ^= 0x40
blank("sun-badsum")
patch("sun-badsum", 0, bytes(sun))

# --- BSD disklabel inside an 0xa5 (or 0xa6) partition.
def bsd_label(name, slices, npart=None):
    label = struct.pack("<I", 0x82564557).ljust(138, b"\0")
    label += struct.pack("<H", len(slices) if npart is None else npart).ljust(10, b"\0")
    for size, offset, fstype in slices:
        label += struct.pack("<IIIBBH", size, offset, 0, fstype, 0, 0)
    patch(name, 2048 * 512 + 512, label)


blank("bsd")
mbr([entry(0xa5, 2048, 16384), entry(0x83, 18432, 4096)], name="bsd")
bsd_label("bsd", [(4096, 2048, 7), (4096, 18432, 7), (16384, 2048, 0), (4096, 16384, 7),
                  (2048, 6144, 7)])
for kind in (0xa5, 0xa6):
    name = "bsd-%02x-twelve" % kind
    blank(name)
    mbr([entry(kind, 2048, 16384)], name=name)
    bsd_label(name, [(100, 3000 + 200 * i, 7) for i in range(12)])

# --- UnixWare slices inside an 0x63 partition (label at byte 512 of the
# partition's 1 KB block 14).
blank("unixware")
mbr([entry(0x63, 2048, 16384)], name="unixware")
uw = bytearray(408)
struct.pack_into("<I", uw, 4, 0xca5e600d)
struct.pack_into("<I", uw, 156, 0x600ddeee)
for i, (tag, start, size) in enumerate([(5, 2048, 16384), (1, 2100, 100), (0, 2200, 100),
                                         (2, 3000, 500)]):
    struct.pack_into("<HHII", uw, 216 + 12 * i, tag, 0, start, size)
patch("unixware", (2048 + 14 * 2) * 512 + 512, bytes(uw))

# --- Solaris x86 slices inside an 0x82 partition; and a version-2 table.
for name, version in (("solaris", 1), ("solaris-v2", 2)):
    blank(name)
    mbr([entry(0x82, 2048, 16384)], name=name)
    vtoc = bytearray(168)
    struct.pack_into("<II", vtoc, 12, 0x600ddeee, version)
    for i, (start, size) in enumerate([(0, 1000), (500, 0), (1000, 2000)]):
        struct.pack_into("<HHII", vtoc, 72 + 12 * i, 2, 0, start, size)
    patch(name, 2049 * 512, bytes(vtoc))

# Solaris slices past 32 bits once the partition's start is added.
blank("solaris-wrap")
mbr([entry(0x82, 2048, 16384)], name="solaris-wrap")
vtoc = bytearray(168)
struct.pack_into("<II", vtoc, 12, 0x600ddeee, 1)
for i, (start, size) in enumerate([(0, 1000), ((1 << 32) - 2048, 100), ((1 << 32) - 2000, 100)]):
    struct.pack_into("<HHII", vtoc, 72 + 12 * i, 2, 0, start, size)
patch("solaris-wrap", 2049 * 512, bytes(vtoc))


# --- A Sun label of 16 tracks of 64 sectors (1024 sectors a cylinder) whose
# start cylinders from 2^22 on pass 32 bits of sectors.
def sun_label(name, parts, ntrks=16, nsect=64):
    label = bytearray(512)
    struct.pack_into(">HH", label, 436, ntrks, nsect)
    for i, (cylinder, count) in enumerate(parts):
        label[143 + 4 * i] = 0x83
        struct.pack_into(">II", label, 444 + 8 * i, cylinder, count)
    struct.pack_into(">H", label, 508, 0xdabe)
    x = 0
    for i in range(0, 510, 2):
        x ^= struct.unpack_from(">H", label, i)[0]
    struct.pack_into(">H", label, 510, x)
    blank(name)
    patch(name, 0, bytes(label))


sun_label("sun-wrap", [(2, 1024), (1 << 22, 100), ((1 << 22) + 3, 100)])

# --- Disk-manager variants.
blank("ezdrive")
mbr([entry(0x55, 1, 30000)], name="ezdrive")
mbr([entry(0x83, 63, 1000)], sector=1, name="ezdrive")
blank("dm6-ddo")
mbr([entry(0x54, 1, 30000)], name="dm6-ddo")
mbr([entry(0x83, 63, 1000), entry(0x83, 2000, 500)], sector=63, name="dm6-ddo")
blank("dm6-mbr")
mbr([entry(0x83, 63, 1000)], name="dm6-mbr")
patch("dm6-mbr", 2, struct.pack("<H", 0x100))
patch("dm6-mbr", 0x100, b"\xaa\x55\x01")
blank("dm6-aux")
mbr([entry(0x51, 63, 1000)], name="dm6-aux")
blank("ptbl-geometry")
mbr([entry(0x83, 63, 1000, chs_start=(1, 1, 0), chs_end=(254, 63 | 0xc0, 10))], name="ptbl-geometry")
# Twelve more entries of the old disk manager below the table.
blank("old-dm")
mbr([entry(0x83, 63, 1000)], name="old-dm")
patch("old-dm", 0xfc, b"\x55\xaa")
patch("old-dm", 0x1ae, entry(0, 2000, 100))
patch("old-dm", 0x19e, entry(0, 0, 100))  # no start: skipped, minor used
patch("old-dm", 0x18e, entry(0, 3000, 300))
# Its entries with fields of 2^31 and above: sizes that run past the end
# and a start past it.
blank("old-dm-high")
mbr([entry(0x83, 63, 64)], name="old-dm-high")
patch("old-dm-high", 0xfc, b"\x55\xaa")
for i, (start, count) in enumerate([(200, 64), (4096, 0xffffffff), (8192, 0xfffff000),
                                    (12288, 0x80000000), (0xffffff00, 100)]):
    patch("old-dm-high", 0x1ae - 16 * i, entry(0, start, count))

# --- Hand-built extended chains.
# First link at 1000 (10000 sectors): data at +10, a link at first + 500,
# and a third entry reaching outside the extended partition (ignored). The
# second link at 1500 (600 sectors): data at +20 and, in second place, an
# entry past the link's size (taken).
blank("extended")
mbr([entry(0x05, 1000, 10000)], name="extended")
mbr([entry(0x83, 10, 100), entry(0x05, 500, 600), entry(0x83, 5000, 9000)], sector=1000,
    name="extended")
mbr([entry(0x83, 20, 30), entry(0x83, 9000, 2000)], sector=1500, name="extended")
# A link that points back at itself, with and without a data partition.
blank("extended-loop-data")
mbr([entry(0x05, 1000, 10000)], name="extended-loop-data")
mbr([entry(0x83, 10, 10), entry(0x05, 0, 10000)], sector=1000, name="extended-loop-data")
blank("extended-loop-empty")
mbr([entry(0x05, 1000, 10000)], name="extended-loop-empty")
mbr([entry(0x05, 0, 10000)], sector=1000, name="extended-loop-empty")

# --- Scaled tables (for a disk of 2048-byte sectors).
blank("scaled")
mbr([entry(0x83, 100, 200)], name="scaled")
blank("scaled-reset")
mbr([entry(0x83, 2048, 4096)], name="scaled-reset")
# Starts and sizes whose sums pass 32 bits, and would wrap back over the
# disk's first sectors: a scaled primary start and size (4 x 2^30), a link
# 2^32 - 1000 sectors after its extended partition at 1000, with a data
# partition in the main table for a wrapped link to pick up.
blank("scaled-wrap")
mbr([entry(0x83, 1 << 30, 100), entry(0x83, 100, 1 << 30)], name="scaled-wrap")
blank("extended-wrap")
mbr([entry(0x83, 100, 500), entry(0x05, 1000, 10000)], name="extended-wrap")
mbr([entry(0x83, 10, 100), entry(0x05, (1 << 32) - 1000, 600)], sector=1000, name="extended-wrap")


# --- Crafted Macintosh maps: block size s from the disk.
def mac(name, secsize, entries):
    blank(name)
    patch(name, 0, struct.pack(">HH", 0x4552, secsize))
    for i, (start, count) in enumerate(entries, 1):
        patch(name, i * secsize, struct.pack(">HHIII", 0x504d, 0, len(entries), start, count))


mac("mac-2048", 2048, [(1, 3), (10, 100), (200, 50)])
mac("mac-straddle-first", 2040, [(1, 3), (10, 100)])
mac("mac-straddle-third", 680, [(1, 3), (10, 100), (200, 50)])
mac("mac-wrap", 2048, [(1, 3), (1 << 30, 8)])
