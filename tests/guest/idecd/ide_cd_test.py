#!/usr/bin/env python3
"""ATAPI CD-ROM guest test (installation build). A volume written on the
host by our own writer (tools/iso/isowriter.py) is put in QEMU's IDE CD-ROM
drive as hdc; the file-system checker mounts it through the CD-ROM driver
and compares the listing and every file's checksum with the tree the writer
was given, and the boot log must show the driver's set-up lines.

  ide_cd_test.py --build DIR --loader LOADER --checker ISO_CHECK
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "isofs"))
sys.path.insert(0, os.path.join(HERE, ".."))
import iso_test as it  # noqa: E402
from disk_judge import checker_arguments  # noqa: E402

HDC = 0x1600


def main():
    p = checker_arguments("kernel-boot")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="vemox-idecd-") as tmp:
        vol = it.iw.Volume(it.main_tree(), rock=True, joliet=True)
        path = os.path.join(tmp, "cd.iso")
        with open(path, "wb") as f:
            f.write(vol.build())
        dev = b"/dev/hdc"
        s = [b"mknod /dev/hdc 0x%x" % HDC]
        s += it.script_walk(vol, dev, "-", "rock", {})
        s += [b"statfs %d 2048" % vol.total_blocks, b"umount"]
        # Mounted again: the table of contents and read buffer are reused.
        s += it.script_walk(vol, dev, "norock", "joliet", {}) + [b"umount"]
        initrd = it.make_root(tmp, args.checker, s)
        expects = [r"loop: registered device at major 7",
                   r"hdc: ATAPI( \d+X)? (CD|DVD)-ROM( [^,]*)? drive, \d+kB Cache",
                   r"Uniform CD-ROM driver Revision: 3\.10"]
        judge = ["--verdict"]
        for e in expects:
            judge += ["--expect", e]
        drive = "file=%s,format=raw,index=2,media=cdrom" % path.replace(",", ",,")
        cmd = [sys.executable, it.GUEST_DRIVER, "--timeout", "90", "--run-qemu", it.RUN_QEMU] + judge + [
            "--", "--build", args.build, "--loader", args.loader, os.path.join(args.build, args.image),
            "-m", "64", "--smp", "1", "--initrd", initrd,
            "--append", "ramdisk_size=2048 root=/dev/ram0 init=/sbin/iso-check /etc/iso-script",
            "--drive", drive]
        sys.exit(subprocess.run(cmd).returncode)


if __name__ == "__main__":
    main()
