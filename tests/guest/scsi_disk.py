#!/usr/bin/env python3
"""Boots a kernel with a pattern disk on the emulator's paravirtual SCSI
controller and checks the disk afterwards.

Makes the disk image (every 512-byte unit u holds the 32-bit word u, 128
times) and gives it to QEMU as a scsi-hd with the asked
sector size (through QEMU's error-injecting layer when a bad unit is asked
for). With --check-writes it then checks the region the self-tests wrote.

With --geometry the pattern disk gets an sfdisk-made table, and the guest
must report the heads and sectors of its end fields. With --door the disk
is removable, and QEMU's query-block must show its door locked and
unlocked as the guest opens it, unlocks and locks it by ioctl, and
releases it.

With --ext2 the disk instead carries partitions made by sfdisk and an ext2
file system made by mke2fs in the first one (block size = sector size); the
guest writes into it, and afterwards e2fsck -fn must pass and debugfs must
show the guest's files. Without those host programs the test says skipped.
"""
import argparse
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

from qemu_session import qmp

UNITS = 32768  # 16 MB
WRITE_FIRST = 8192
WRITE_UNITS = 64
PART1_START = 1 << 20
PART1_BYTES = 8 << 20


def make_pattern(path):
    with open(path, "wb") as f:
        for u in range(UNITS):
            f.write(struct.pack("<I", u) * 128)


def written_word(unit, i):
    return 0x5C000000 | (unit & 0xFFFFF) << 4 | (i & 15)


def check_writes(path):
    bad = []
    with open(path, "rb") as f:
        for u in range(WRITE_FIRST, WRITE_FIRST + WRITE_UNITS):
            f.seek(u * 512)
            want = b"".join(struct.pack("<I", written_word(u, k)) for k in range(128))
            if f.read(512) != want:
                bad.append(u)
        # The units around the region are untouched.
        for u in (WRITE_FIRST - 1, WRITE_FIRST + WRITE_UNITS):
            f.seek(u * 512)
            if f.read(512) != struct.pack("<I", u) * 128:
                bad.append(u)
    return bad


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def make_tiny_root(path, staging=None):
    """A small ext2 image as the RAM-disk root of the pattern runs: the
    self-tests run before any program, so it holds nothing (or what the
    staging directory holds)."""
    raw = path[:-3]
    r = run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-O", "none"] +
            (["-d", staging] if staging else []) + [raw, "256"])
    if r.returncode != 0:
        sys.exit("mke2fs: " + r.stdout + r.stderr)
    with open(raw, "rb") as f, gzip.open(path, "wb") as out:
        out.write(f.read())


def ext2_partition(tmp, sector_size):
    """The first partition's file system: block size = sector size (1024 at
    least), the host's file in it."""
    staging = os.path.join(tmp, "staging")
    os.mkdir(staging)
    with open(os.path.join(staging, "host.txt"), "w") as f:
        f.write("made on the host\n")
    fs = os.path.join(tmp, "part1.img")
    block = max(1024, sector_size)
    r = run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", str(block), "-I", "128",
             "-O", "none,filetype,sparse_super", "-d", staging, fs, str(PART1_BYTES // block)])
    if r.returncode != 0:
        sys.exit("mke2fs: " + r.stdout + r.stderr)
    return fs


def make_ext2_disk(path, tmp, sector_size):
    """Two partitions made by sfdisk (the first 8 MB from 1 MB on holds the
    ext2 file system), the rest of the disk zero."""
    with open(path, "wb") as f:
        f.truncate(UNITS * 512)
    # The table counts the disk's own sectors; sfdisk, which sees a file of
    # 512-byte sectors, writes the numbers as given.
    per = sector_size
    table = ("label: dos\nstart=%d, size=%d, type=83\nstart=%d, size=%d, type=83\n"
             % (PART1_START // per, PART1_BYTES // per, (PART1_START + PART1_BYTES) // per,
                (UNITS * 512 - PART1_START - PART1_BYTES) // per))
    r = run(["sfdisk", "-q", path], input=table)
    if r.returncode != 0:
        sys.exit("sfdisk: " + r.stdout + r.stderr)
    with open(ext2_partition(tmp, sector_size), "rb") as fs, open(path, "r+b") as f:
        f.seek(PART1_START)
        f.write(fs.read())


def add_table(path):
    """An sfdisk-made table on the pattern disk (only unit 0 changes); the
    heads and sectors its last partition's end fields give. The partitions
    end on cylinder boundaries of sfdisk's 255-head, 63-sector geometry."""
    r = run(["sfdisk", "-q", path], input="label: dos\nstart=63, size=16002, type=83\nstart=16065, size=16065, type=83\n")
    if r.returncode != 0:
        sys.exit("sfdisk: " + r.stdout + r.stderr)
    with open(path, "rb") as f:
        mbr = f.read(512)
    entries = [mbr[446 + 16 * k:462 + 16 * k] for k in range(4)]
    last = max((e for e in entries if e[4]), key=lambda e: struct.unpack("<I", e[8:12])[0])
    return last[5] + 1, last[6] & 0x3F


class LockWatch(threading.Thread):
    """Asks QEMU for the disk's door state every 0.2 s; keeps the changes."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.states = []
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                reply = qmp(self.sock, {"execute": "query-block"})[0]
                for dev in reply.get("return", []):
                    if dev.get("device") == "vsd0":
                        locked = bool(dev.get("locked"))
                        if not self.states or self.states[-1] != locked:
                            self.states.append(locked)
            except (OSError, ValueError):
                pass
            time.sleep(0.2)


def guest_byte(i):
    return (i * 7 + i // 256) & 0xFF


def check_ext2(path, tmp):
    part = os.path.join(tmp, "after.img")
    with open(path, "rb") as f, open(part, "wb") as out:
        f.seek(PART1_START)
        out.write(f.read(PART1_BYTES))
    fsck = run(["e2fsck", "-fn", part])
    if fsck.returncode != 0:
        print("e2fsck FAILED (%d):\n%s%s" % (fsck.returncode, fsck.stdout, fsck.stderr))
        return 1
    print("e2fsck passed: " + fsck.stdout.strip().splitlines()[-1])
    want = {"/guest/hello.txt": b"written in the guest\n",
            "/guest/pattern": bytes(guest_byte(i) for i in range(20000)),
            "/host.txt": b"made on the host\n"}
    for name, data in want.items():
        got = subprocess.run(["debugfs", "-R", "cat " + name, part], capture_output=True).stdout
        if got != data:
            print("debugfs: %s differs (%d bytes, %d wanted)" % (name, len(got), len(data)))
            return 1
    print("debugfs shows the guest's files: " + ", ".join(sorted(want)))
    return 0


def main(argv):
    if "--" not in argv:
        sys.exit("usage: scsi_disk.py [options] -- guest_test.py arguments (its own, then --, then run-qemu's)")
    i = argv.index("--")
    own, rest = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--guest-test", required=True, help="the guest test driver")
    p.add_argument("--sector-size", type=int, default=512, help="the disk's logical block size")
    p.add_argument("--bad-unit", type=int, help="reads of this 512-byte unit fail with a medium error")
    p.add_argument("--once", action="store_true", help="only the first read of the bad unit fails")
    p.add_argument("--check-writes", action="store_true", help="check the self-tests' write region")
    p.add_argument("--ext2", action="store_true", help="root on an ext2 sda1 made on the host")
    p.add_argument("--geometry", action="store_true", help="a partition table whose geometry the guest reports")
    p.add_argument("--door", action="store_true", help="a removable disk whose door lock is watched")
    args = p.parse_args(own)

    # The file-system tools live in the system directories.
    os.environ["PATH"] += ":/usr/local/sbin:/usr/sbin:/sbin"
    needed = ["mke2fs"] + (["sfdisk", "e2fsck", "debugfs"] if args.ext2 else []) + (
        ["sfdisk"] if args.geometry else [])
    missing = [t for t in needed if not shutil.which(t)]
    if missing:
        print("scsi disk test skipped: no %s on this host (tools/install-deps)" % ", ".join(missing))
        return 0

    with tempfile.TemporaryDirectory(prefix="scsi-disk-") as tmp:
        image = os.path.join(tmp, "disk.img")
        boot = []
        if args.ext2:
            make_ext2_disk(image, tmp, args.sector_size)
        else:
            make_pattern(image)
            tiny = os.path.join(tmp, "root.img.gz")
            make_tiny_root(tiny)
            boot = ["--initrd", tiny]
            if args.geometry:
                boot += ["--append", "selftest_vscsi_geo=%d,%d" % add_table(image)]
        drive = "if=none,id=vsd0,format=raw,rerror=report,werror=report,file="
        if args.bad_unit is not None:
            rules = os.path.join(tmp, "rules.cfg")
            with open(rules, "w") as f:
                # errno 61 makes the disk answer MEDIUM ERROR.
                f.write('[inject-error]\nevent = "read_aio"\nerrno = "61"\nsector = "%d"\nonce = "%s"\n'
                        % (args.bad_unit, "on" if args.once else "off"))
            drive += "blkdebug:%s:%s" % (rules, image)
        else:
            drive += image
        hd = ("scsi-hd,bus=vscsi.0,drive=vsd0,vendor=VEMOXTST,product=PATTERN,"
              "logical_block_size=%d,physical_block_size=%d" % (args.sector_size, args.sector_size))
        qemu = ["-device", "virtio-scsi-pci,id=vscsi", "-device", hd]
        watch = None
        if args.door:
            hd += ",removable=on"
            sock = os.path.join(tmp, "qmp.sock")
            qemu = ["-device", "virtio-scsi-pci,id=vscsi", "-device", hd,
                    "-qmp", "unix:%s,server=on,wait=off" % sock]
            watch = LockWatch(sock)
            watch.start()
        j = rest.index("--")
        cmd = ([sys.executable, args.guest_test] + rest[:j] + ["--"] + rest[j + 1:] + boot +
               ["--drive", drive, "--"] + qemu)
        rc = subprocess.run(cmd).returncode
        if watch:
            watch.stop = True
            watch.join()
            # Open, unlock, lock, release: from unlocked, each step changes
            # the state once.
            want = [False, True, False, True, False]
            if watch.states != want:
                print("door lock FAILED: QEMU showed %s, wanted %s" % (watch.states, want))
                return 1
            print("door lock passed: QEMU showed the door locked and unlocked in turn")
        if rc != 0:
            return rc
        if args.check_writes:
            bad = check_writes(image)
            if bad:
                print("disk check FAILED: %d units differ, first %s" % (len(bad), bad[:8]))
                return 1
            print("disk check passed: the write region holds the guest's pattern")
        if args.ext2:
            return check_ext2(image, tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
