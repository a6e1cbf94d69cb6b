#!/usr/bin/env python3
"""Boots an image whose two IDE disks hold the members of a clean mirror
(one partition of type 0xfd each, with a version 0.90 superblock written
here and checked by the host's mdadm --examine when it is installed). The
image has no mirroring personality, so the array cannot run; start-up must
say so and go on to the first program, with no oops.

  raid_boot.py --timeout S --run-qemu RUN_QEMU --guest-test GUEST_TEST --
               --build DIR --loader LOADER IMAGE [run-qemu options]...
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

PART_KB = 4096
FIRST_SECTOR = 2048
DISK_BYTES = 8 * 1024 * 1024
SB_MAGIC = 0xA92B4EFC


def csum(words):
    s = 0
    for w in words:
        s += w
        s = (s & 0xFFFFFFFF) + (s >> 32)
    return s & 0xFFFFFFFF


def superblock(nr):
    """The copy member nr (0 or 1, hda1 or hdb1) holds."""
    sb = bytearray(4096)
    sb_kb = (PART_KB & ~63) - 64
    struct.pack_into("<16I", sb, 0, SB_MAGIC, 0, 90, 0, 0, 0x5eed0001, 1500000000, 1, sb_kb, 2, 2, 0, 0,
                     0x5eed0002, 0x5eed0003, 0x5eed0004)
    # utime, state (clean), active, working, failed, spare, csum, events
    struct.pack_into("<8I", sb, 128, 1500000000, 1, 2, 2, 0, 0, 0, 10)
    struct.pack_into("<2I", sb, 256, 0, 65536)  # layout, chunk_size

    def desc(n):
        return struct.pack("<5I", n, 3, 1 + 64 * n, n, 1 << 1 | 1 << 2)  # active, in sync
    for n in range(2):
        sb[512 + 128 * n:512 + 128 * n + 20] = desc(n)
    sb[3968:3968 + 20] = desc(nr)
    struct.pack_into("<I", sb, 152, csum(struct.unpack("<1024I", bytes(sb))))
    return bytes(sb), sb_kb


def make_disk(path, nr):
    with open(path, "wb") as f:
        f.truncate(DISK_BYTES)
    layout = "label: dos\nstart=%d, size=%d, type=fd\n" % (FIRST_SECTOR, 2 * PART_KB)
    subprocess.run(["sfdisk", "-q", path], input=layout, text=True, check=True, stdout=subprocess.DEVNULL)
    sb, sb_kb = superblock(nr)
    with open(path, "r+b") as f:
        f.seek(FIRST_SECTOR * 512 + sb_kb * 1024)
        f.write(sb)


def examine(path, tmp):
    """mdadm's reading of the member, from a copy of the partition."""
    part = os.path.join(tmp, "part.img")
    with open(path, "rb") as f:
        f.seek(FIRST_SECTOR * 512)
        data = f.read(PART_KB * 1024)
    with open(part, "wb") as g:
        g.write(data)
    out = subprocess.run(["mdadm", "--examine", part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True).stdout
    for want in (r"Raid Level : raid1", r"State : clean", r"Checksum : \S+ - correct", r"Raid Devices : 2"):
        if not re.search(want, out):
            print(out)
            return "mdadm --examine: no /%s/" % want
    return None


def main(argv):
    i = argv.index("--")
    own, rest = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--timeout", default="90")
    p.add_argument("--run-qemu", required=True)
    p.add_argument("--guest-test", required=True)
    args = p.parse_args(own)
    if not shutil.which("sfdisk"):
        print("skipped: sfdisk missing")
        return 77
    with tempfile.TemporaryDirectory(prefix="vemox-raid-boot-") as tmp:
        disks = [os.path.join(tmp, "hd%s.img" % c) for c in "ab"]
        for nr, d in enumerate(disks):
            make_disk(d, nr)
            if shutil.which("mdadm"):
                bad = examine(d, tmp)
                if bad:
                    print("raid boot FAILED: the members made here are wrong:", bad)
                    return 1
        cmd = [sys.executable, args.guest_test, "--timeout", args.timeout, "--run-qemu", args.run_qemu]
        for e in (r"^autodetecting RAID arrays$", r"^considering hd[ab]1 \.\.\.$",
                  r"^do_md_run\(\) returned -22$", r"^md0 stopped\.$", r"^VFS: Mounted root",
                  r"^raid members left the boot going$"):
            cmd += ["--expect", e]
        cmd += ["--"] + rest + ["--hda", disks[0], "--hdb", disks[1]]
        return subprocess.run(cmd).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
