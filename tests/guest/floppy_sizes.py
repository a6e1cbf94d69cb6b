#!/usr/bin/env python3
"""Floppy media of every common size, and cut or grown ones, in QEMU's
floppy controller: for each, one boot to the shell, then "mount -r
/dev/fd0 /mnt". The mount must either succeed or fail after the driver
reports an I/O error (or the file system its reason), within a minute,
and the console must stay short: besides at most one controller state
dump, a few lines per failed request.

QEMU chooses its drive from the image size (a 5.25" drive for 160 and
360 KB), so each medium gets a boot of its own.

    floppy_sizes.py --media NAME[,NAME...] --timeout S -- RUN-QEMU-ARGUMENTS...
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_session import Console, RUN_QEMU  # noqa: E402

PROMPT = r"(?m)^# "
# name: (KB of the ext2 volume, KB of the image: cut below or grown past it)
MEDIA = {
    "160": (160, 160), "360": (360, 360), "720": (720, 720), "1200": (1200, 1200),
    "1440": (1440, 1440), "2880": (2880, 2880),
    "1440-cut-360": (1440, 360), "1440-grown-1600": (1440, 1600),
}
MOUNT_SECONDS = 60
DUMP_LINES = 45          # one controller state dump
LINES_PER_REQUEST = 8    # besides it, for each request that failed
IO_ERROR = re.compile(r"^end_request: I/O error, dev 02:00 \(floppy\)", re.M)


def make_medium(path, volume_kb, image_kb):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "on-the-floppy"), "w") as f:
            f.write("a file on a %d KB volume\n" % volume_kb)
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-m", "0", "-N", "32", "-O", "none,filetype,sparse_super",
                        "-d", root, path, "%dk" % volume_kb], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=dict(os.environ, E2FSPROGS_FAKE_TIME="1500000000"))
    with open(path, "r+b") as f:
        f.truncate(image_kb * 1024)


def try_medium(name, img, qemu_args, timeout):
    """None when the medium mounted or failed properly, else what went wrong."""
    con = Console([sys.executable, RUN_QEMU] + qemu_args +
                  ["--drive", "if=floppy,index=0,format=raw,file=%s" % img], time.monotonic() + timeout)
    try:
        at = con.wait_for(PROMPT, 0)
        con.type("mount -r /dev/fd0 /mnt")
        start, t0 = at, time.monotonic()
        con.deadline = t0 + MOUNT_SECONDS
        at = con.wait_for(PROMPT, at)
        took = time.monotonic() - t0
        said = con.text[start:at]
        readable = False
        mounted = not re.search(r"(?m)^mount: ", said)
        if mounted:
            # A grown image may be read under a smaller detected format:
            # its files are then not all where the volume says.
            con.deadline = time.monotonic() + 30
            con.type("ls /mnt; umount /mnt")
            listed = con.wait_for(PROMPT, at)
            readable = "on-the-floppy" in con.text[at:listed]
    except RuntimeError as e:
        return "%s" % e
    finally:
        con.stop()
    lines = said.count("\n")
    failed = len(IO_ERROR.findall(said))
    state = ("mounted, files listed" if readable else "mounted, files not found") if mounted else "not mounted"
    print("\nfloppy %s: %s in %.1f s, %d console lines, %d failed requests" % (name, state, took, lines, failed))
    if not mounted and not failed and not re.search(r"(?m)^EXT2-fs: ", said):
        return "the mount failed without an I/O error or a reason from the file system"
    if lines > DUMP_LINES + LINES_PER_REQUEST * max(failed, 1):
        return "%d console lines for %d failed requests" % (lines, failed)
    return None


def main():
    argv = sys.argv[1:]
    i = argv.index("--")
    p = argparse.ArgumentParser()
    p.add_argument("--media", default=",".join(MEDIA))
    p.add_argument("--timeout", type=float, default=120, help="seconds per medium")
    args = p.parse_args(argv[:i])
    failures = []
    with tempfile.TemporaryDirectory(prefix="floppy-sizes-") as tmp:
        for name in args.media.split(","):
            img = os.path.join(tmp, name + ".img")
            make_medium(img, *MEDIA[name])
            why = try_medium(name, img, argv[i + 1:], args.timeout)
            if why:
                failures.append("%s: %s" % (name, why))
    for f in failures:
        print("floppy sizes FAILED:", f)
    if failures:
        return 1
    print("floppy sizes: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
