#!/usr/bin/env python3
"""poweroff, reboot and halt end the other processes and take every file
system off its disk before the machine goes down, judged on the disks by
the host's ext2 tools. One boot a command, the root on an IDE disk (hda,
read-write), a data disk (hdb) mounted on /mnt, a third (hdc) mounted
inside it on "/mnt/a b" (a name with a space) and a fourth (hdd) mounted
from /mnt by the relative name "rel", a file written to each, the shell's
directory in /mnt:

- /proc/mounts lists "/mnt/a\040b" and "/mnt/rel" (the full path), and df,
  plain or of a file, shows each disk's line with its device and mount
  point;
- afterwards dumpe2fs calls every disk clean, e2fsck -fn passes and each
  file holds what was written (a disk left "not clean" draws "mounting
  unchecked fs" at every later mount);
- before reboot a ping writes into a file on hdb in the background: it is
  ended, hdb is clean, and the file holds every line the guest saw, whole
  and in order;
- before halt a sleep holds a file on hdc open for writing (it is ended),
  and halt's own output goes to a file on hdc, so hdc can be neither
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
         ("inner", "/g", "on-the-inner-disk"), ("relative", "/r", "on-the-relative-disk")]
DISKS = ("data", "inner", "relative")  # hdb, hdc, hdd


def df_lines(*shown):
    """df's lines, one after another, for these (device, mount point)
    pairs: the device, three counts, the use and the mount point."""
    return r"(?m)^" + r"\n".join(r"%s +\d+ +\d+ +\d+ +\d+%% %s" % pair for pair in shown) + "$"


SETUP = [
    ("mount /dev/hdb /mnt && mkdir -p '/mnt/a b' && mount /dev/hdc '/mnt/a b' && "
     "cd /mnt && mkdir rel && mount /dev/hdd rel && cd /; echo st=$?", [r"(?m)^st=0$"]),
    ("echo on-the-root > /written && echo on-the-data-disk > /mnt/f && echo on-the-inner-disk > '/mnt/a b/g' && "
     "echo on-the-relative-disk > /mnt/rel/r; echo st=$?", [r"(?m)^st=0$"]),
    ("cat /proc/mounts", [r"(?m)^/dev/root / ext2 rw\b", r"(?m)^/dev/hdb /mnt ext2 rw\b",
                          r"(?m)^/dev/hdc /mnt/a\\040b ext2 rw\b", r"(?m)^/dev/hdd /mnt/rel ext2 rw\b"]),
    ("df", [df_lines(("/dev/root", "/")), df_lines(("/dev/hdb", "/mnt")), df_lines(("/dev/hdc", "/mnt/a b")),
            df_lines(("/dev/hdd", "/mnt/rel"))]),
    ("df '/mnt/a b/g' /mnt/rel /mnt/f '/mnt/a b'; echo st=$?",
     [df_lines(("/dev/hdc", "/mnt/a b"), ("/dev/hdd", "/mnt/rel"), ("/dev/hdb", "/mnt"), ("/dev/hdc", "/mnt/a b")),
      r"(?m)^st=0$"]),
]
# A writer that is still at work when the command runs; the lines it wrote
# by then are read back.
WRITER = "/mnt/p.txt"
WRITE = [("ping 127.0.0.1 > %s & sleep 3; cat %s" % (WRITER, WRITER), [r"seq 2\b"])]
PING_LINES = (r"ping 127\.0\.0\.1: \d+ data bytes", r"\d+ bytes from 127\.0\.0\.1: seq (\d+) ttl \d+ time [\d.]+ ms")
HOLD = [("sleep 600 > '/mnt/a b/held' & echo held", [r"(?m)^held$"])]
LAST = [("cd /mnt && pwd", [r"(?m)^/mnt$"])]

# (command as typed, what the guest says at the end, disks that must be left
# clean, a message the command must print, what runs before it)
COMMANDS = [
    ("poweroff", None, ("root",) + DISKS, None, []),
    ("reboot", r"Restarting system\.", ("root",) + DISKS, None, WRITE),
    ("halt > '/mnt/a b/halt.out'", r"System halted\.", ("root", "data", "relative"),
     r"(?m)^(?:# )*halt: /mnt/a b: Device or resource busy$", HOLD),
]


def make_disks(work, root_image):
    disks = {"root": os.path.join(work, "root.img")}
    shutil.copyfile(root_image, disks["root"])
    for name in DISKS:
        disks[name] = os.path.join(work, name + ".img")
        r = tool("mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-O", "none,filetype,sparse_super",
                 disks[name], "1024")
        if r.returncode:
            raise RuntimeError("mke2fs: " + r.stderr)
    return disks


def session(command, end_line, message, before, qemu_args, disks, deadline, errors):
    """Boots, sets the disks up, types the command and waits for the
    machine to go down; adds what went wrong to errors. Returns what the
    lines run before the command printed."""
    cmd = [sys.executable, RUN_QEMU] + qemu_args + [
        "--hda", disks["root"], "--hdb", disks["data"],
        "--drive", "file=%s,format=raw,if=ide,index=2" % disks["inner"],
        "--drive", "file=%s,format=raw,if=ide,index=3" % disks["relative"], "--append", "root=/dev/hda rw"]
    con = Console(cmd, deadline)
    outputs = []
    try:
        at, outputs = typed_cases(con, con.wait_for(PROMPT, 0), SETUP + before + LAST, errors)
        outputs = outputs[len(SETUP):]
        con.type(command)
        if end_line:
            at = con.wait_for(end_line, at)
        if not command.startswith("halt"):
            try:
                con.p.wait(timeout=max(1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                errors.append("%s: QEMU still runs" % command)
            con.text += con.p.stdout.read().decode("latin-1").replace("\r", "")
        if message and not re.search(message, con.text):
            errors.append("%s: no %s in:\n%s" % (command, message, con.text[-600:]))
        name = command.split()[0]
        # The shells init starts again once the command ended the one it
        # was typed in may have put their prompts in front.
        unexpected = [line for line in re.findall(r"(?m)^(?:# )*%s: .*$" % name, con.text)
                      if not (message and re.match(message, line))]
        if unexpected:
            errors.append("%s said %r" % (command, unexpected))
    except RuntimeError as e:
        errors.append("%s: %s" % (command, e))
    finally:
        con.stop()
    return outputs


def judge_writer(command, seen, disks, errors):
    """The writer's file on the disk: what the guest saw of it, then
    perhaps more, in whole lines of consecutive sequence numbers."""
    want = re.findall(r"(?m)^.*seq (\d+).*$", seen)
    content = tool("debugfs", "-R", "cat /p.txt", disks["data"]).stdout
    lines = content.split("\n")
    if not want or lines[-1] != "" or not re.fullmatch(PING_LINES[0], lines[0]):
        errors.append("%s: the writer's file holds %r" % (command, content[-600:]))
        return
    seqs = []
    for line in lines[1:-1]:
        m = re.fullmatch(PING_LINES[1], line)
        if not m:
            errors.append("%s: the writer's file holds the line %r" % (command, line))
            return
        seqs.append(int(m.group(1)))
    if seqs != list(range(seqs[0] if seqs else 0, len(seqs) + (seqs[0] if seqs else 0))) or \
            len(seqs) < len(want) or seqs[:len(want)] != [int(w) for w in want]:
        errors.append("%s: the writer's file has the sequence numbers %r; the guest saw %r" % (command, seqs, want))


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
    for command, end_line, clean, message, before in COMMANDS:
        name = command.split()[0]
        print("\n%s: %s" % (NAME, command))
        try:
            os.mkdir(os.path.join(work, name))
            disks = make_disks(os.path.join(work, name), args.root_image)
        except RuntimeError as e:
            errors.append(str(e))
            break
        outputs = session(command, end_line, message, before, qemu_args, disks, deadline, errors)
        judge(name, clean, disks, errors)
        if before is WRITE and outputs:
            judge_writer(name, outputs[0], disks, errors)
    return verdict(NAME, errors, work)


if __name__ == "__main__":
    sys.exit(main())
