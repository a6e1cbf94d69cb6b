#!/usr/bin/env python3
"""Loads the root RAM disk from floppies, answering the kernel's prompts on
the serial console:

- gzip: the compressed root image on one floppy; "prompt_ramdisk=1" asks
  for the disk first; after Enter the image is decompressed, mounted as the
  root, and the shell reads a file of it;
- split: a plain ext2 root (the root image shrunk to its minimum) over as
  many floppies as it needs; after each disk the kernel asks for the next,
  the test changes the medium through QEMU's monitor and presses Enter,
  and the shell then reads the files of the loaded root.

    floppy_ramdisk.py --mode gzip|split --root-image IMG --timeout S -- RUN-QEMU-ARGUMENTS...
"""
import argparse
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_session import Console, RUN_QEMU  # noqa: E402

FLOPPY = 1474560
PROMPT = r"(?m)^# "

for d in ("/usr/local/sbin", "/usr/sbin", "/sbin"):
    if d not in os.environ.get("PATH", "").split(os.pathsep):
        os.environ["PATH"] += os.pathsep + d


def floppy(path, data):
    if len(data) > FLOPPY:
        raise SystemExit("image too big for a floppy: %d bytes" % len(data))
    with open(path, "wb") as f:
        f.write(data + b"\0" * (FLOPPY - len(data)))


def monitor(con, command):
    """Runs a command in QEMU's monitor (the console is multiplexed)."""
    con.p.stdin.write(b"\x01c")
    con.p.stdin.flush()
    time.sleep(0.5)
    for ch in (command + "\r").encode():
        con.p.stdin.write(bytes([ch]))
        con.p.stdin.flush()
        time.sleep(0.002)
    time.sleep(1.0)
    con.p.stdin.write(b"\x01c")
    con.p.stdin.flush()
    time.sleep(0.5)


def main():
    argv = sys.argv[1:]
    i = argv.index("--")
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=("gzip", "split"), required=True)
    p.add_argument("--root-image", required=True)
    p.add_argument("--timeout", type=float, default=120)
    args = p.parse_args(argv[:i])
    deadline = time.monotonic() + args.timeout
    with tempfile.TemporaryDirectory(prefix="floppy-rd-") as tmp:
        with open(args.root_image, "rb") as f:
            root = f.read()
        disk1 = os.path.join(tmp, "disk1.img")
        if args.mode == "gzip":
            floppy(disk1, gzip.compress(root, 9))
        else:
            small = os.path.join(tmp, "root.img")
            shutil.copy(args.root_image, small)
            subprocess.run(["e2fsck", "-fy", small], capture_output=True)
            r = subprocess.run(["resize2fs", "-M", small], capture_output=True, text=True)
            if r.returncode != 0:
                print("resize2fs failed: %s" % r.stderr)
                return 1
            with open(small, "rb") as f:
                data = f.read()
            if len(data) <= FLOPPY:
                print("skipped: the shrunk root fits on one floppy (%d bytes)" % len(data))
                return 0
            disks = [os.path.join(tmp, "disk%d.img" % (k + 1)) for k in range((len(data) + FLOPPY - 1) // FLOPPY)]
            for k, path in enumerate(disks):
                floppy(path, data[k * FLOPPY:(k + 1) * FLOPPY])
        cmd = [sys.executable, RUN_QEMU] + argv[i + 1:] + [
            "--drive", "if=floppy,index=0,format=raw,file=%s" % disk1]
        con = Console(cmd, deadline)
        try:
            at = con.wait_for(r"VFS: Insert root floppy disk to be loaded into RAM disk and press ENTER\n", 0)
            con.type("")
            if args.mode == "gzip":
                at = con.wait_for(r"RAMDISK: Compressed image found at block 0\n", at)
            else:
                at = con.wait_for(r"RAMDISK: ext2 filesystem found at block 0\n", at)
                at = con.wait_for(r"RAMDISK: Loading \d+ blocks \[%d disks\] into ram disk\.\.\. " % len(disks), at)
                for k in range(2, len(disks) + 1):
                    at = con.wait_for(r"done disk #%d\.\nPlease insert disk #%d and press ENTER\n" % (k - 1, k), at)
                    monitor(con, "change floppy0 %s raw" % disks[k - 1])
                    con.type("")
                    at = con.wait_for(r"Loading disk #%d\.\.\. " % k, at)
                at = con.wait_for(r"done\.\n", at)
            at = con.wait_for(r"VFS: Mounted root \(ext2 filesystem\)", at)
            at = con.wait_for(PROMPT, at)
            con.type("cat /etc/tests | cat")
            at = con.wait_for(r"/tests/runtime one two", at)
            at = con.wait_for(PROMPT, at)
            con.type("ls /bin")
            at = con.wait_for(r"cat\s.*echo\s.*ls\s.*sh", at)
        except RuntimeError as e:
            print("\nfloppy RAM disk: FAIL: %s" % e)
            con.stop()
            return 1
        con.stop()
    print("\nfloppy RAM disk (%s): ok" % args.mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
