#!/usr/bin/env python3
"""Boots a kernel with a CD-ROM drive on the emulator's paravirtual SCSI
controller, its disc an ISO 9660 volume made by the project's own writer,
and watches the drive's door and tray from the outside.

The guest is told the volume's size in 2048-byte sectors and a checksum of
all of it (32-bit FNV-1a); it reads the whole disc through sr0 and checks
both, with the table of contents and a packet command. Meanwhile a QMP
thread polls query-block: the door must be locked while the guest holds
the drive open and unlocked at its last close (unless CDROM_LOCKDOOR keeps
it locked), CDROMEJECT and the auto-eject option must open the tray, and
the next open must close it again. Each guest step holds its
state 2 s; shorter states (the moment between unlocking and opening the
tray) are not counted. A second drive holds a sparse 1 GB medium, which
the emulator presents as a DVD.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "iso"))

from isowriter import Node, Volume  # noqa: E402
from log_lines import read_whole_lines  # noqa: E402
from qemu_session import qmp  # noqa: E402
from scsi_disk import make_tiny_root  # noqa: E402

# (locked, tray open) through the guest's steps: opened and read, closed;
# opened twice (eject refused) then once and ejected; closed; opened again
# (the tray closes); closed; opened and kept locked past the close; opened
# and unlocked; opened with auto-eject, and the close ejects; opened again
# (the tray closes); closed; mounted and unmounted; a new medium put in from
# outside, opened and closed.
WANT = [(False, False), (True, False), (False, False), (True, False), (False, True),
        (True, False), (False, False), (True, False), (False, False), (True, False),
        (False, True), (True, False), (False, False), (True, False), (False, False),
        (True, False), (False, False)]
DVD_BYTES = 1 << 30  # more than a CD holds: the emulator calls it a DVD
STEADY = 1.0  # seconds a state must last to count


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


# The files of the disc; the guest mounts it and checks each file's
# checksum ("selftest_vsr_files=README,RANDOM").
README = b"a disc made by the project's own writer\n"
RANDOM = bytes(random.Random(47).getrandbits(8) for _ in range(300000))


def make_volume():
    root = Node("", "dir")
    root.add(Node("readme.txt", "file", data=README))
    sub = Node("data", "dir")
    root.add(sub)
    sub.add(Node("random.bin", "file", data=RANDOM))
    return Volume(root, joliet=True).build()


class TrayWatch(threading.Thread):
    """Asks QEMU for the drive's door and tray every 0.2 s; keeps each
    state with the time it was first seen."""

    def __init__(self, sock, log, new_medium):
        super().__init__(daemon=True)
        self.sock = sock
        self.log = log
        self.new_medium = new_medium
        self.changed = None  # QMP's reply to the medium change
        self.seen = []  # [(state, first seen)]
        self.stop = False

    def change_medium_when_asked(self):
        if self.changed is not None or "vsr host: change the medium" not in read_whole_lines(self.log):
            return
        self.changed = qmp(self.sock, {"execute": "blockdev-change-medium",
                                       "arguments": {"id": "cd0", "filename": self.new_medium,
                                                     "format": "raw"}})[0]

    def run(self):
        while not self.stop:
            try:
                self.change_medium_when_asked()
                for dev in qmp(self.sock, {"execute": "query-block"})[0].get("return", []):
                    if dev.get("device") == "vcd0":
                        state = (bool(dev.get("locked")), bool(dev.get("tray_open")))
                        if not self.seen or self.seen[-1][0] != state:
                            self.seen.append((state, time.monotonic()))
            except (OSError, ValueError, IndexError):
                pass
            time.sleep(0.2)

    def steady_states(self):
        out = []
        for k, (state, at) in enumerate(self.seen):
            last = k + 1 == len(self.seen)
            if last or self.seen[k + 1][1] - at >= STEADY:
                if not out or out[-1] != state:
                    out.append(state)
        return out


def main(argv):
    if "--" not in argv:
        sys.exit("usage: scsi_cdrom.py --guest-test DRIVER -- guest_test.py arguments (its own, then --, then run-qemu's)")
    i = argv.index("--")
    own, rest = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--guest-test", required=True, help="the guest test driver")
    args = p.parse_args(own)

    os.environ["PATH"] += ":/usr/local/sbin:/usr/sbin:/sbin"
    if not shutil.which("mke2fs"):
        print("scsi cdrom test skipped: no mke2fs on this host (tools/install-deps)")
        return 0
    with tempfile.TemporaryDirectory(prefix="scsi-cdrom-") as tmp:
        image = os.path.join(tmp, "disc.iso")
        volume = make_volume()
        with open(image, "wb") as f:
            f.write(volume)
        # The medium the host puts in later: another volume, of another size.
        second = os.path.join(tmp, "second.iso")
        other = Node("", "dir")
        other.add(Node("other.bin", "file", data=bytes(range(256)) * 1000))
        second_volume = Volume(other).build()
        with open(second, "wb") as f:
            f.write(second_volume)
        # The root holds the mount point of the disc; the guest makes its
        # device file in /dev.
        staging = os.path.join(tmp, "root")
        os.makedirs(os.path.join(staging, "cdrom"))
        os.makedirs(os.path.join(staging, "dev"))
        tiny = os.path.join(tmp, "root.img.gz")
        make_tiny_root(tiny, staging)
        dvd = os.path.join(tmp, "dvd.img")
        with open(dvd, "wb") as f:
            f.truncate(DVD_BYTES)
        sock = os.path.join(tmp, "qmp.sock")
        boot = ["--initrd", tiny, "--append", "root=/dev/ram0", "--append", "rw",
                "--append", "selftest_vsr=%d" % (len(volume) // 2048),
                "--append", "selftest_vsr_sum=%08x" % fnv1a(volume),
                "--append", "selftest_vsr_dvd=%d" % (DVD_BYTES // 2048),
                "--append", "selftest_vsr_new=%d" % (len(second_volume) // 2048),
                "--append", "selftest_vsr_files=%08x,%08x" % (fnv1a(README), fnv1a(RANDOM)),
                "--drive", "if=none,id=vcd0,format=raw,media=cdrom,readonly=on,file=" + image,
                "--drive", "if=none,id=vcd1,format=raw,media=cdrom,readonly=on,file=" + dvd]
        qemu = ["-device", "virtio-scsi-pci,id=vscsi",
                "-device", "scsi-cd,bus=vscsi.0,scsi-id=0,id=cd0,drive=vcd0,vendor=VEMOXTST,product=ISODISC",
                "-device", "scsi-cd,bus=vscsi.0,scsi-id=1,drive=vcd1",
                "-qmp", "unix:%s,server=on,wait=off" % sock]
        j = rest.index("--")
        own_log = "--log" not in rest[:j]
        log = os.path.join(tmp, "serial.log") if own_log else rest[rest.index("--log") + 1]
        watch = TrayWatch(sock, log, second)
        watch.start()
        cmd = ([sys.executable, args.guest_test] + rest[:j] + (["--log", log] if own_log else []) + ["--"] +
               rest[j + 1:] + boot + ["--"] + qemu)
        rc = subprocess.run(cmd).returncode
        watch.stop = True
        watch.join()
        if not watch.changed or "return" not in watch.changed:
            print("medium change FAILED: QMP answered %s" % watch.changed)
            return 1
        got = watch.steady_states()
        if got != WANT:
            print("door and tray FAILED: QEMU showed (locked, tray open) %s, wanted %s" % (got, WANT))
            return 1
        print("door and tray passed: QEMU showed (locked, tray open) %s: locked while open, unlocked at last "
              "close, ejected, closed by the next open" % got)
        return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
