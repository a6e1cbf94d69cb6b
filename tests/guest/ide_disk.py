#!/usr/bin/env python3
"""Boots a kernel with a pattern disk as hda and checks the disk afterwards.

Makes the disk image (every 512-byte sector s holds the 32-bit word s, 128
times), partitions it with sfdisk (hda1 at 2048, 4096 sectors; an extended
partition at 6144 holding hda5 at 6400, 1000 sectors), runs guest_test.py
with the image as hda (through QEMU's error-injecting layer when bad
sectors are asked for), and with --check-writes then checks the four
regions the IDE self-tests wrote, one per addressing and transfer mode.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

SECTORS = 16384
WRITE_BASE = 5000   # first 1 KB block of the write regions
WRITE_BLOCKS = 8
MODES = 4

PARTITIONS = """label: dos
start=2048, size=4096, type=83
start=6144, size=2048, type=5
start=6400, size=1000, type=83
"""


def make_image(path):
    with open(path, "wb") as f:
        for s in range(SECTORS):
            f.write(struct.pack("<I", s) * 128)
    subprocess.run(["sfdisk", "-q", path], input=PARTITIONS.encode(), check=True)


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
    p.add_argument("--check-writes", action="store_true", help="check the self-tests' write regions")
    p.add_argument("--root-image", help="a file-system image to put into partition 1 instead of the pattern disk")
    args = p.parse_args(own)

    with tempfile.TemporaryDirectory(prefix="ide-disk-") as tmp:
        image = os.path.join(tmp, "disk.img")
        if args.root_image:
            make_root_disk(image, args.root_image)
        else:
            make_image(image)
        if args.bad_sectors:
            first, last = (int(x) for x in args.bad_sectors.split("-"))
            rules = os.path.join(tmp, "rules.cfg")
            with open(rules, "w") as f:
                for s in range(first, last + 1):
                    f.write('[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "%d"\nonce = "off"\n\n' % s)
            # The raw format layer above raises the read event the rules wait for.
            drive = "file=blkdebug:%s:%s,format=raw,if=ide,index=0,rerror=report,werror=report" % (rules, image)
        else:
            drive = "file=%s,format=raw,if=ide,index=0" % image
        j = rest.index("--")
        cmd = [sys.executable, args.guest_test] + rest[:j] + ["--"] + rest[j + 1:] + ["--drive", drive]
        rc = subprocess.run(cmd).returncode
        if rc != 0:
            return rc
        if args.check_writes:
            bad = check_writes(image)
            if bad:
                print("disk check FAILED: %d sectors differ, first (mode, sector) %s" % (len(bad), bad[:8]))
                return 1
            print("disk check passed: %d regions written as expected" % MODES)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
