#!/usr/bin/env python3
"""RAID guest test. Makes three disks with two RAID partitions each (sfdisk,
type 0xfd, 4096 KB), an ext2 volume in the data area of hda1 and hdb1, and
boots the self-test image (its mirroring and parity layouts) three times
with raid-check as the first program (and none of its self-tests):
  1. arrays built through the ioctls, written and stopped: the host's
     mdadm --examine must find every member clean with equal events and a
     correct checksum, the mirror members equal, the parity member the XOR
     of the data members, and e2fsck -fn must accept a mirror member;
  2. hda and hdb swapped: both arrays are assembled at boot with the moved
     members renamed; a member is failed, removed, and the blank hdc1 is
     hot-added and rebuilt: it must then equal its mirror;
  3. the arrays left running are resynchronised at boot (one of them
     delayed, they share disks) and stopped;
then one boot with "raid=noautodetect" that must skip detection, and one
after a mirror member's events were lowered by two, which must be kicked.

  raid_test.py --build DIR --loader LOADER --checker RAID_CHECK [--short]
--short makes only the first two boots.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ext2"))
from ext2_test import make_base, mke2fs  # noqa: E402

GUEST_DRIVER = os.path.join(HERE, "..", "guest_test.py")
RUN_QEMU = os.path.join(HERE, "..", "..", "..", "tools", "run-qemu")
PART_KB = 4096
SB_KB = PART_KB - 64
DATA_KB = SB_KB
# The partitions start behind 6 MB: the image's IDE self-tests write to hda
# near 5 MB.
FIRST_SECTOR = 12288
PART_START = [FIRST_SECTOR * 512, (FIRST_SECTOR + 2 * PART_KB) * 512]  # byte offsets of partitions 1 and 2
DISK_BYTES = 20 * 1024 * 1024


def make_disk(path):
    with open(path, "wb") as f:
        f.truncate(DISK_BYTES)
    layout = "label: dos\nstart=%d, size=%d, type=fd\nstart=%d, size=%d, type=fd\n" % (
        FIRST_SECTOR, 2 * PART_KB, FIRST_SECTOR + 2 * PART_KB, 2 * PART_KB)
    subprocess.run(["sfdisk", "-q", path], input=layout, text=True, check=True,
                   stdout=subprocess.DEVNULL)


def part(disk, n, tmp, name):
    """Partition n (1 or 2) of a disk image as a file of its own."""
    out = os.path.join(tmp, name)
    with open(disk, "rb") as f:
        f.seek(PART_START[n - 1])
        data = f.read(PART_KB * 1024)
    with open(out, "wb") as g:
        g.write(data)
    return out


def put_part(disk, n, data):
    with open(disk, "r+b") as f:
        f.seek(PART_START[n - 1])
        f.write(data)


def examine(img, failures, what):
    r = subprocess.run(["mdadm", "--examine", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    out = r.stdout
    if r.returncode or not re.search(r"Checksum : \S+ - correct", out):
        print(out)
        failures.append("mdadm --examine of %s" % what)
        return None
    if not re.search(r"State : clean", out):
        print(out)
        failures.append("%s not clean" % what)
    m = re.search(r"Events : (\S+)", out)
    return m.group(1) if m else None


def data_of(img):
    with open(img, "rb") as f:
        return f.read(DATA_KB * 1024)


def boot(args, tmp, disks, append, expects):
    root = os.path.join(tmp, "root")
    if not os.path.exists(root):
        make_base(root, args.checker)
        os.rename(root + "/sbin/ext2-check", root + "/sbin/raid-check")
        os.makedirs(root + "/proc", exist_ok=True)
    boot_img = os.path.join(tmp, "boot.img")
    if not os.path.exists(boot_img):
        mke2fs("mke2fs", 1024, 1, root, boot_img, 1024)
    log = os.path.join(tmp, "serial.log")
    cmd = [sys.executable, GUEST_DRIVER, "--timeout", "240", "--run-qemu", RUN_QEMU, "--log", log]
    # The program's closing line ends the run either way; its word decides.
    for e in expects[:-1] + [r"^raid-check: verdict (ok|FAILED)$"]:
        cmd += ["--expect", e]
    cmd += ["--", "--build", args.build, "--loader", args.loader, os.path.join(args.build, args.image),
            "-m", "32", "--smp", "1", "--initrd", boot_img, "--hda", disks[0], "--hdb", disks[1],
            "--drive", "file=%s,if=ide,index=2,format=raw" % disks[2],
            "--append", "root=/dev/ram0 init=/sbin/raid-check selftest_only=none " + append]
    rc = subprocess.run(cmd).returncode
    if rc == 77:
        print("raid test skipped: the machine is too slow for the guest run")
        sys.exit(77)
    with open(log, errors="replace") as f:
        text = f.read()
    if rc == 0 and "raid-check: verdict ok" not in text:
        print(text)
        print("raid test FAILED: the guest program reported failures (%s)" % append)
        rc = 1
    return rc


def lower_events(disk, n, by):
    """Lowers the events of partition n's superblock, checksum kept right."""
    with open(disk, "r+b") as f:
        at = PART_START[n - 1] + SB_KB * 1024
        f.seek(at)
        sb = bytearray(f.read(4096))
        lo, hi = struct.unpack_from("<II", sb, 156)
        ev = ((hi << 32) | lo) - by
        struct.pack_into("<II", sb, 156, ev & 0xFFFFFFFF, ev >> 32)
        struct.pack_into("<I", sb, 152, 0)
        s = 0
        for w in struct.unpack("<1024I", bytes(sb)):
            s += w
            s = (s & 0xFFFFFFFF) + (s >> 32)
        struct.pack_into("<I", sb, 152, s & 0xFFFFFFFF)
        f.seek(at)
        f.write(sb)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--loader", required=True)
    p.add_argument("--checker", required=True)
    p.add_argument("--image", default="kernel-test")
    p.add_argument("--keep", help="copy the disks here after the first boot (debugging)")
    p.add_argument("--short", action="store_true",
                   help="only the first two boots: built, examined, assembled and rebuilt")
    args = p.parse_args()
    if not shutil.which("mdadm") or not shutil.which("sfdisk"):
        print("skipped: mdadm or sfdisk missing")
        return 77
    failures = []
    with tempfile.TemporaryDirectory(prefix="vemox-raid-") as tmp:
        disks = [os.path.join(tmp, "hd%s.img" % c) for c in "abc"]
        for d in disks:
            make_disk(d)
        vol = os.path.join(tmp, "vol-root")
        os.makedirs(vol)
        with open(os.path.join(vol, "hello"), "wb") as f:
            f.write(b"hello from the host")
        ext2 = os.path.join(tmp, "vol.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-I", "128", "-b", "1024", "-N", "64", "-m", "0",
                        "-O", "none,filetype,sparse_super", "-d", vol, ext2, "%dk" % DATA_KB], check=True,
                       env=dict(os.environ, E2FSPROGS_FAKE_TIME="1500000000"))
        with open(ext2, "rb") as f:
            vol_data = f.read()
        put_part(disks[0], 1, vol_data)
        put_part(disks[1], 1, vol_data)

        # 1: build, write, stop.
        if boot(args, tmp, disks, "raidstep=1",
                [r"^md driver 0\.90\.0 MAX_MD_DEVS=256, MAX_REAL=12$", r"^autodetecting RAID arrays$",
                 r"^raid-check: verdict ok$"]):
            return 1
        if args.keep:
            for d in disks:
                shutil.copy(d, args.keep)
        members = {n: part(disks[i], k, tmp, n) for n, i, k in
                   [("hda1", 0, 1), ("hdb1", 1, 1), ("hda2", 0, 2), ("hdb2", 1, 2), ("hdc2", 2, 2)]}
        ev = [examine(members[n], failures, n) for n in ("hda1", "hdb1")]
        if ev[0] != ev[1]:
            failures.append("mirror events differ: %s" % ev)
        ev = [examine(members[n], failures, n) for n in ("hda2", "hdb2", "hdc2")]
        if len(set(ev)) != 1:
            failures.append("parity events differ: %s" % ev)
        out = subprocess.run(["mdadm", "--examine", members["hdc2"]], stdout=subprocess.PIPE, text=True).stdout
        if not re.search(r"Raid Level : raid4", out) or not re.search(r"Raid Devices : 3", out):
            print(out)
            failures.append("parity array description")
        if data_of(members["hda1"]) != data_of(members["hdb1"]):
            failures.append("mirror members differ")
        a, b, c = (data_of(members[n]) for n in ("hda2", "hdb2", "hdc2"))
        if bytes(x ^ y for x, y in zip(a, b)) != c:
            failures.append("parity member is not the XOR of the data members")
        if not any(c):
            failures.append("parity array holds nothing")
        r = subprocess.run(["e2fsck", "-fn", members["hda1"]], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode:
            print(r.stdout)
            failures.append("e2fsck -fn of a mirror member")

        # 2: hda and hdb swapped; fail, remove, hot-add, rebuild.
        swapped = [disks[1], disks[0], disks[2]]
        if boot(args, tmp, swapped, "raidstep=2",
                [r"^md: device name has changed from hdb1 to hda1 since last import!$",
                 r"^raid-check: verdict ok$"]):
            return 1
        survivor = part(swapped[1], 1, tmp, "survivor")
        rebuilt = part(swapped[2], 1, tmp, "rebuilt")
        if data_of(survivor) != data_of(rebuilt):
            failures.append("rebuilt member differs from its mirror")

        if args.short:
            for f in failures:
                print("raid test FAILED:", f)
            return 1 if failures else 0

        # 3: resynchronised at boot, one after the other.
        if boot(args, tmp, swapped, "raidstep=3",
                [r"raid array is not clean -- starting background reconstruction$",
                 r"^md: serializing resync, md\d has overlapping physical units with md\d!$",
                 r"^raid-check: verdict ok$"]):
            return 1
        for n, (i, k) in {"hda2": (0, 2), "hdb2": (1, 2), "hdc2": (2, 2)}.items():
            members[n] = part(swapped[i], k, tmp, n + "-3")
        for n in ("hda2", "hdb2", "hdc2"):
            examine(members[n], failures, n + " after the resynchronisation")
        a, b, c = (data_of(members[n]) for n in ("hda2", "hdb2", "hdc2"))
        if bytes(x ^ y for x, y in zip(a, b)) != c:
            failures.append("parity after the resynchronisation")

        # 4: no detection when told so.
        if boot(args, tmp, swapped, "raidstep=4 raid=foo,noautodetect",
                [r"^skipping autodetection of RAID arrays$", r"^raid-check: verdict ok$"]):
            return 1

        # 5: a mirror member two updates behind is kicked.
        lower_events(swapped[2], 1, 2)
        if boot(args, tmp, swapped, "raidstep=5",
                [r"^md: kicking non-fresh hdc1 from array!$", r"^raid-check: verdict ok$"]):
            return 1
    for f in failures:
        print("raid test FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
