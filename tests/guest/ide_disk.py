#!/usr/bin/env python3
"""Boots a kernel with a pattern disk as hda and checks the disk afterwards.

Makes the disk image (every 512-byte sector s holds the 32-bit word s, 128
times), partitions it with sfdisk (hda1 at 2048, 4096 sectors; an extended
partition at 6144 holding hda5 at 6400, 1000 sectors), runs guest_test.py
with the image as hda (through QEMU's error-injecting layer when bad
sectors are asked for), and with --check-writes then checks the four
regions the IDE self-tests wrote, one per addressing and transfer mode.

With --past-the-end the tables are written by hand instead: an MS-DOS
table, an extended chain, a BSD disklabel and the old disk manager's
further entries that give partitions inside the disk, running past its end
and starting past it (the partition self-tests describe the layout). --max-drive-errors N fails the run when
the serial log holds more than N lines of failed drive commands.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

SECTORS = 16384
# A line the IDE driver or the block layer prints for a failed command.
DRIVE_ERROR = re.compile(r"^(hd[a-z]: \w+: (status|error)=|ide\d: reset|end_request: I/O error)")
WRITE_BASE = 5000   # first 1 KB block of the write regions
WRITE_BLOCKS = 8
MODES = 4

PARTITIONS = """label: dos
start=2048, size=4096, type=83
start=6144, size=2048, type=5
start=6400, size=1000, type=83
"""


def write_pattern(f):
    for s in range(SECTORS):
        f.write(struct.pack("<I", s) * 128)


def make_image(path):
    with open(path, "wb") as f:
        write_pattern(f)
    subprocess.run(["sfdisk", "-q", path], input=PARTITIONS.encode(), check=True)


def entry(ptype, start, count):
    return struct.pack("<BBBBBBBBII", 0, 0, 0, 0, ptype, 0, 0, 0, start, count)


def put_table(f, sector, entries):
    f.seek(sector * 512 + 0x1be)
    f.write(b"".join(entries).ljust(64, b"\0") + b"\x55\xaa")


def make_past_end_image(path):
    with open(path, "wb") as f:
        write_pattern(f)
        put_table(f, 0, [entry(0x83, 100, 2000), entry(0x05, 2100, 3900), entry(0xa5, 6000, 20000),
                         entry(0x83, 40000, 1000)])
        # The old disk manager's entries below the table, with fields of 2^31
        # and above.
        f.seek(0xfc)
        f.write(b"\x55\xaa")
        for i, (start, count) in enumerate([(4096, 0xffffffff), (8000, 0x80000000), (0xffffff00, 100)]):
            f.seek(0x1ae - 16 * i)
            f.write(entry(0, start, count))
        # The chain: a logical partition, then a link whose partition starts
        # past the end and whose next link lies past it.
        put_table(f, 2100, [entry(0x83, 16, 1000), entry(0x05, 1100, 1000)])
        put_table(f, 3200, [entry(0x83, 20000, 100), entry(0x05, 30000, 100)])
        # The BSD label, at byte 512 of the BSD partition.
        slices = [(2000, 6000), (9000, 10000), (1000, 16384), (50, 30000)]
        label = struct.pack("<I", 0x82564557).ljust(138, b"\0") + struct.pack("<H", len(slices)).ljust(10, b"\0")
        label += b"".join(struct.pack("<IIIBBH", size, offset, 0, 7, 0, 0) for size, offset in slices)
        f.seek(6000 * 512 + 512)
        f.write(label)


def make_root_disk(path, fs_image):
    """A disk whose only partition, at sector 2048, holds a copy of fs_image."""
    with open(fs_image, "rb") as f:
        fs = f.read()
    sectors = 2048 + (len(fs) + 511) // 512 + 64
    with open(path, "wb") as f:
        f.truncate(sectors * 512)
    subprocess.run(["sfdisk", "-q", path], input=b"label: dos\nstart=2048, type=83\n", check=True)
    with open(path, "r+b") as f:
        f.seek(2048 * 512)
        f.write(fs)


def pattern_word(mode, sector, i):
    return 0xA5000000 | mode << 20 | (sector & 0xFFFF) << 4 | (i & 15)


def check_writes(path):
    bad = []
    with open(path, "rb") as f:
        for mode in range(MODES):
            first = WRITE_BASE + mode * WRITE_BLOCKS * 2
            for sector in range(2 * first, 2 * (first + WRITE_BLOCKS)):
                f.seek(sector * 512)
                want = b"".join(struct.pack("<I", pattern_word(mode, sector, k)) for k in range(128))
                if f.read(512) != want:
                    bad.append((mode, sector))
            # The sectors around each region are untouched.
            for sector in (2 * first - 1, 2 * (first + WRITE_BLOCKS)):
                f.seek(sector * 512)
                if f.read(512) != struct.pack("<I", sector) * 128:
                    bad.append((mode, sector))
    return bad


def main(argv):
    if "--" not in argv:
        sys.exit("usage: ide_disk.py [options] -- guest_test.py arguments (its own, then --, then run-qemu's)")
    i = argv.index("--")
    own, rest = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--guest-test", required=True, help="the guest test driver")
    p.add_argument("--bad-sectors", help="first-last: reads of these sectors fail")
    p.add_argument("--bad-write-sectors", help="first-last: writes of these sectors fail")
    p.add_argument("--check-writes", action="store_true", help="check the self-tests' write regions")
    p.add_argument("--root-image", help="a file-system image to put into partition 1 instead of the pattern disk")
    p.add_argument("--fsck", action="store_true", help="check partition 1's ext2 file system afterwards")
    p.add_argument("--past-the-end", action="store_true", help="tables naming partitions past the disk's end")
    p.add_argument("--max-drive-errors", type=int, help="the most drive error lines the serial log may hold")
    args = p.parse_args(own)

    with tempfile.TemporaryDirectory(prefix="ide-disk-") as tmp:
        image = os.path.join(tmp, "disk.img")
        if args.root_image:
            make_root_disk(image, args.root_image)
        elif args.past_the_end:
            make_past_end_image(image)
        else:
            make_image(image)
        if args.bad_sectors or args.bad_write_sectors:
            rules = os.path.join(tmp, "rules.cfg")
            with open(rules, "w") as f:
                for event, spec in (("read_aio", args.bad_sectors), ("write_aio", args.bad_write_sectors)):
                    if not spec:
                        continue
                    first, last = (int(x) for x in spec.split("-"))
                    for s in range(first, last + 1):
                        f.write('[inject-error]\nevent = "%s"\nerrno = "5"\nsector = "%d"\nonce = "off"\n\n'
                                % (event, s))
            # The raw format layer above raises the read event the rules wait for.
            drive = "file=blkdebug:%s:%s,format=raw,if=ide,index=0,rerror=report,werror=report" % (rules, image)
        else:
            drive = "file=%s,format=raw,if=ide,index=0" % image
        log = os.path.join(tmp, "serial.log")
        j = rest.index("--")
        cmd = ([sys.executable, args.guest_test, "--log", log] + rest[:j] + ["--"] + rest[j + 1:] +
               ["--drive", drive])
        rc = subprocess.run(cmd).returncode
        if rc != 0:
            return rc
        if args.max_drive_errors is not None:
            with open(log, "rb") as f:
                lines = f.read().decode("latin-1").replace("\r", "").split("\n")
            errors = [line for line in lines if DRIVE_ERROR.search(line)]
            if len(errors) > args.max_drive_errors:
                print("drive error check FAILED: %d lines, at most %d allowed; the first:\n%s"
                      % (len(errors), args.max_drive_errors, "\n".join(errors[:20])))
                return 1
            print("drive error check passed: %d lines (at most %d)" % (len(errors), args.max_drive_errors))
        if args.check_writes:
            bad = check_writes(image)
            if bad:
                print("disk check FAILED: %d sectors differ, first (mode, sector) %s" % (len(bad), bad[:8]))
                return 1
            print("disk check passed: %d regions written as expected" % MODES)
        if args.fsck:
            part = os.path.join(tmp, "part1.img")
            with open(image, "rb") as f, open(part, "wb") as out:
                f.seek(2048 * 512)
                out.write(f.read())
            fsck = subprocess.run(["e2fsck", "-fn", part], capture_output=True, text=True)
            if fsck.returncode != 0:
                print("e2fsck FAILED (%d):\n%s%s" % (fsck.returncode, fsck.stdout, fsck.stderr))
                return 1
            print("e2fsck passed: " + fsck.stdout.strip().splitlines()[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
