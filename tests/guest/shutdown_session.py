#!/usr/bin/env python3
"""poweroff, reboot and halt take every file system off its disk before the
machine goes down, judged on the disks by the host's ext2 tools. One boot a
command, the root on an IDE disk (hda, read-write), a data disk (hdb)
mounted on /mnt and a third (hdc) mounted inside it on /mnt/inner, a file
written to each, the shell's directory in /mnt (so that hdb is still in use
at the end):

- afterwards dumpe2fs calls every disk clean, e2fsck -fn passes and each
  file holds what was written (a disk left "not clean" draws "mounting
  unchecked fs" at every later mount);
- before halt a file on hdc is held open for writing, so hdc can be neither
  unmounted nor made read-only: halt names it and stops the machine all the
  same, and the other disks are clean.

    shutdown_session.py --timeout S --root-image IMG -- RUN-QEMU-ARGUMENTS...
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from shell_session import PROMPT, RUN_QEMU, Console, tool, typed_cases, verdict  # noqa: E402
from qemu_session import driver_arguments  # noqa: E402

NAME = "shutdown session"
# What each disk's file holds: (disk, path on the disk, text).
FILES = [("root", "/written", "on-the-root"), ("data", "/f", "on-the-data-disk"),
         ("inner", "/g", "on-the-inner-disk")]

SETUP = [
    ("mount /dev/hdb /mnt && mkdir -p /mnt/inner && mount /dev/hdc /mnt/inner; echo st=$?", [r"(?m)^st=0$"]),
    ("echo on-the-root > /written && echo on-the-data-disk > /mnt/f && echo on-the-inner-disk > /mnt/inner/g; "
     "echo st=$?", [r"(?m)^st=0$"]),
    ("cat /proc/mounts", [r"(?m)^/dev/root / ext2 rw\b", r"(?m)^/dev/hdb /mnt ext2 rw\b",
                          r"(?m)^/dev/hdc /mnt/inner ext2 rw\b"]),
]
HOLD = [("sleep 600 > /mnt/inner/held & echo held", [r"(?m)^held$"])]
LAST = [("cd /mnt && pwd", [r"(?m)^/mnt$"])]

# (command, what the guest says at the end, disks that must be left clean,
# a message the command must print)
COMMANDS = [
    ("poweroff", None, ("root", "data", "inner"), None),
    ("reboot", r"Restarting system\.", ("root", "data", "inner"), None),
    ("halt", r"System halted\.", ("root", "data"), r"(?m)^halt: /mnt/inner: Device or resource busy$"),
]


def make_disks(work, root_image):
    disks = {"root": os.path.join(work, "root.img")}
    shutil.copyfile(root_image, disks["root"])
    for name in ("data", "inner"):
        disks[name] = os.path.join(work, name + ".img")
        r = tool("mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-O", "none,filetype,sparse_super",
                 disks[name], "1024")
        if r.returncode:
            raise RuntimeError("mke2fs: " + r.stderr)
    return disks


def session(command, end_line, message, qemu_args, disks, deadline, errors):
    """Boots, sets the disks up, types the command and waits for the
    machine to go down; adds what went wrong to errors."""
    cmd = [sys.executable, RUN_QEMU] + qemu_args + [
        "--hda", disks["root"], "--hdb", disks["data"],
        "--drive", "file=%s,format=raw,if=ide,index=2" % disks["inner"], "--append", "root=/dev/hda rw"]
    con = Console(cmd, deadline)
    try:
        cases = SETUP + (HOLD if message else []) + LAST
        at, _ = typed_cases(con, con.wait_for(PROMPT, 0), cases, errors)
        con.type(command)
        if end_line:
            at = con.wait_for(end_line, at)
        if command != "halt":
            try:
                con.p.wait(timeout=max(1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                errors.append("%s: QEMU still runs" % command)
            con.text += con.p.stdout.read().decode("latin-1").replace("\r", "")
        if message and not re.search(message, con.text):
            errors.append("%s: no %s in:\n%s" % (command, message, con.text[-600:]))
        unexpected = [line for line in re.findall(r"(?m)^%s: .*$" % command, con.text)
                      if not (message and re.match(message, line))]
        if unexpected:
            errors.append("%s said %r" % (command, unexpected))
    except RuntimeError as e:
        errors.append("%s: %s" % (command, e))
    finally:
        con.stop()


def judge(command, clean, disks, errors):
    """The disks as the command left them."""
    for name, image in disks.items():
        if name in clean:
            state = re.search(r"(?m)^Filesystem state:\s+(.*)$", tool("dumpe2fs", "-h", image).stdout)
            if not state or state.group(1).strip() != "clean":
                errors.append("%s: the %s disk is %r, not clean" % (command, name, state and state.group(1)))
            fsck = tool("e2fsck", "-fn", image)
            if fsck.returncode:
                errors.append("%s: e2fsck of the %s disk:\n%s" % (command, name, fsck.stdout))
    for name, path, text in FILES:
        content = tool("debugfs", "-R", "cat " + path, disks[name]).stdout
        if content != text + "\n":
            errors.append("%s: %s on the %s disk holds %r" % (command, path, name, content))


def main():
    p, own, qemu_args = driver_arguments(sys.argv[1:], __doc__, 300, run_qemu=False)
    p.add_argument("--root-image", required=True)
    args = p.parse_args(own)
    deadline = time.monotonic() + args.timeout
    work = tempfile.mkdtemp(prefix="vemox-shutdown-")
    errors = []
    for command, end_line, clean, message in COMMANDS:
        print("\n%s: %s" % (NAME, command))
        try:
            os.mkdir(os.path.join(work, command))
            disks = make_disks(os.path.join(work, command), args.root_image)
        except RuntimeError as e:
            errors.append(str(e))
            break
        session(command, end_line, message, qemu_args, disks, deadline, errors)
        judge(command, clean, disks, errors)
    return verdict(NAME, errors, work)


if __name__ == "__main__":
    sys.exit(main())
