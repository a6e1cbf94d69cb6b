#!/usr/bin/env python3
"""Read-only mounts on the installation build, as a person makes them,
judged in the guest and then on the disk itself:

- the first program mounts an ext2 disk (hdb) read-only as the root's
  /etc/mounts says ("ro"): /proc/mounts lists it "ro" and a write fails;
- "mount -r" of that disk lists it "ro" in /proc/mounts, its file reads,
  and a write fails with -30 ("Read-only file system");
- the /etc/mounts line, mounted by name with the mount tool, does the same;
- "mount -r -t iso9660" of a CD image in the IDE CD-ROM drive (hdc) mounts
  and its file reads;
- after poweroff the ext2 disk holds none of the files the guest tried to
  write, and e2fsck finds it clean.

    mount_readonly.py --timeout S --root-image IMG -- RUN-QEMU-ARGUMENTS...
"""
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from shell_session import RUN_QEMU, tool, typed_session, verdict  # noqa: E402
from qemu_session import driver_arguments  # noqa: E402

ISOWRITER = os.path.join(HERE, "..", "..", "tools", "iso", "isowriter.py")

# (what to type, patterns its output must hold)
CASES = [
    # Mounted by the first program from /etc/mounts.
    ("cat /proc/mounts", [r"(?m)^/dev/hdb /mnt ext2 ro\b"]),
    ("echo x > /mnt/by-init; echo st=$?", [r"(?m)^sh: /mnt/by-init: Read-only file system\nst=1$"]),
    ("umount /mnt; echo st=$?", [r"(?m)^st=0$"]),
    ("mount -r /dev/hdb /mnt; echo st=$?", [r"(?m)^st=0$"]),
    ("cat /proc/mounts", [r"(?m)^/dev/hdb /mnt ext2 ro\b"]),
    ("cat /mnt/keep", [r"(?m)^kept on the disk$"]),
    ("touch /mnt/new; echo st=$?", [r"(?m)^touch: /mnt/new: Read-only file system\nst=1$"]),
    ("calltrace touch /mnt/new2", [r"= -30\b"]),
    ("echo x >> /mnt/keep; echo st=$?", [r"(?m)^st=1$"]),
    ("umount /mnt; echo st=$?", [r"(?m)^st=0$"]),
    # The mount tool takes the table's "ro" word the same way.
    ("mount /mnt; echo st=$?", [r"(?m)^st=0$"]),
    ("cat /proc/mounts", [r"(?m)^/dev/hdb /mnt ext2 ro\b"]),
    ("mkdir /mnt/dir; echo st=$?", [r"(?m)^mkdir: /mnt/dir: Read-only file system\nst=1$"]),
    ("umount /mnt; echo st=$?", [r"(?m)^st=0$"]),
    # A CD-ROM is read-only: mounted so, its file reads.
    ("mount -r -t iso9660 /dev/hdc /mnt; echo st=$?", [r"(?m)^st=0$"]),
    ("cat /proc/mounts", [r"(?m)^/dev/hdc /mnt iso9660 ro\b"]),
    ("cat /mnt/hello.txt", [r"(?m)^hello$"]),
    ("umount /mnt; echo st=$?", [r"(?m)^st=0$"]),
]


def main():
    p, own, qemu_args = driver_arguments(sys.argv[1:], __doc__, 150, run_qemu=False)
    p.add_argument("--root-image", required=True)
    args = p.parse_args(own)
    work = tempfile.mkdtemp(prefix="vemox-mount-ro-")
    root = os.path.join(work, "root.img")
    shutil.copyfile(args.root_image, root)
    table = os.path.join(work, "mounts")
    with open(table, "w") as f:
        f.write("proc /proc proc\n/dev/hdb /mnt ext2 ro\n")
    disk = os.path.join(work, "e2.img")
    cd = os.path.join(work, "demo.iso")
    tree = os.path.join(work, "tree")
    os.mkdir(tree)
    with open(os.path.join(tree, "keep"), "w") as f:
        f.write("kept on the disk\n")
    for cmd in (["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-O", "none,filetype,sparse_super",
                 "-d", tree, disk, "1024"],
                [sys.executable, ISOWRITER, "demo", cd],
                ["debugfs", "-w", "-R", "rm /etc/mounts", root],
                ["debugfs", "-w", "-R", "write %s /etc/mounts" % table, root]):
        r = tool(*cmd)
        if r.returncode:
            print("mount read-only: FAIL: %s: %s" % (cmd[0], r.stderr))
            return 1
    cmd = [sys.executable, RUN_QEMU] + qemu_args + ["--hda", root, "--hdb", disk, "--append", "root=/dev/hda",
                                                    "--", "-cdrom", cd]
    errors = []
    typed_session(cmd, time.monotonic() + args.timeout, CASES, errors)

    # The disk as the guest left it: only the file it was made with.
    fsck = tool("e2fsck", "-fn", disk)
    if fsck.returncode:
        errors.append("e2fsck:\n" + fsck.stdout)
    names = set(tool("debugfs", "-R", "ls", disk).stdout.split()) - {".", "..", "lost+found"}
    names = {n for n in names if not n.startswith("(") and not n.isdigit()}
    if names != {"keep"}:
        errors.append("the disk holds %r, not only 'keep'" % sorted(names))
    content = tool("debugfs", "-R", "cat keep", disk).stdout
    if content != "kept on the disk\n":
        errors.append("keep holds %r" % content)
    return verdict("mount read-only", errors, work)


if __name__ == "__main__":
    sys.exit(main())
