#!/usr/bin/env python3
"""Device files and data disks as a person uses them at the shell of the
installation build, judged in the guest's answers and then on the disks:

- a data disk made by the README's own mke2fs command (hdb) mounts and
  takes a file; one with 256-byte inodes (hdc) is refused, and mount shows
  the kernel's reason beside "Invalid argument" unless the kernel printed
  it on the console mount writes to (then it comes once);
- mknod makes a block device file that mounts that disk, a character
  device file that reads as its device, and a named pipe that carries a
  line; its refusals say what is wrong and leave no file behind;
- the root image's device files for the second floppy drive, the loop
  devices, the RAID arrays and the SCSI disk and CD-ROM drive (the
  software adapter's module loaded) open and reach their devices: the
  second floppy reads its own image, /dev/sda as many bytes as the kernel
  gives its disk in /proc/partitions;
- the other root image holds the same device files;
- after poweroff e2fsck finds the data disk clean, holding the file.

    device_files.py --timeout S --readme README --root-image IMG
                    --smp-root-image IMG -- RUN-QEMU-ARGUMENTS...
"""
import os
import re
import shlex
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from shell_session import RUN_QEMU, tool, typed_session, verdict  # noqa: E402
from qemu_session import driver_arguments  # noqa: E402

FLOPPY_MARK = "the second floppy drive's own disk"
SCSI_DISKS = ("sda", "sdd")
SCSI_CASE = "modload /lib/modules/kernel-boot/scsi_soft.o && cat /proc/partitions && " + \
    " && ".join("wc -c < /dev/%s" % disk for disk in SCSI_DISKS)

# (what to type, patterns its output must hold, patterns it must not)
CASES = [
    # The README's data disk mounts and takes a file.
    ("mount /dev/hdb /mnt; echo st=$?", [r"(?m)^st=0$"], []),
    ("echo written-by-the-guest > /mnt/f; umount /mnt; echo st=$?", [r"(?m)^st=0$"], []),
    # A disk of 256-byte inodes: refused, with the kernel's reason. On the
    # console the kernel has printed it already, and it comes once.
    ("mount /dev/hdc /mnt; echo st=$?",
     [r"(?m)^EXT2-fs: unsupported inode size: 256\n(?:.*\n)*?mount: /dev/hdc on /mnt \(ext2\): Invalid argument$",
      r"(?m)^st=1$"], [r"the kernel says", r"(?s)inode size: 256.*inode size: 256"]),
    # Elsewhere (a pipe) mount shows it, and so it does on the console when
    # the kernel prints no message there.
    ("mount /dev/hdc /mnt 2>&1 | cat",
     [r"(?m)^mount: /dev/hdc on /mnt \(ext2\): Invalid argument\n"
      r"mount: the kernel says: EXT2-fs: unsupported inode size: 256$"], []),
    ("echo 1 > /proc/sys/kernel/printk; mount /dev/hdc /mnt; echo 7 > /proc/sys/kernel/printk",
     [r"(?m)^mount: /dev/hdc on /mnt \(ext2\): Invalid argument\n"
      r"mount: the kernel says: EXT2-fs: unsupported inode size: 256$"], [r"(?m)^EXT2-fs: unsupported"]),
    # A CD's file system says only what it did not find.
    ("mount -r -t iso9660 /dev/hdc /mnt 2>&1 | cat",
     [r"(?m)^mount: the kernel says: Unable to identify CD-ROM format\.$"], []),
    # Nodes mknod makes work as their devices.
    ("mknod /tmp/disk b 3 64 && mount -r /tmp/disk /mnt && cat /mnt/f; umount /mnt",
     [r"(?m)^written-by-the-guest$"], []),
    ("mknod /tmp/null c 1 3 && echo lost > /tmp/null && wc -c < /tmp/null && stat /tmp/null",
     [r"(?m)^\s*0$", r"Device type: 1,3\b"], []),
    ("mknod /tmp/pipe p && echo through-the-pipe > /tmp/pipe & cat /tmp/pipe; wait",
     [r"(?m)^through-the-pipe$"], []),
    ("stat /tmp/disk /tmp/pipe", [r"block special file", r"Device type: 3,64\b", r"(?s)File: /tmp/pipe\n.*fifo"],
     []),
    # Refusals: the reason, a non-zero status, no file.
    ("mknod /tmp/x; echo st=$?", [r"(?m)^usage: mknod NAME b\|c MAJOR MINOR, or mknod NAME p$", r"(?m)^st=2$"], []),
    ("mknod /tmp/x q 1 2; echo st=$?", [r"(?m)^mknod: invalid type: q\b", r"(?m)^st=2$"], []),
    ("mknod /tmp/x p 1 2; echo st=$?", [r"(?m)^mknod: a pipe takes no device numbers$", r"(?m)^st=2$"], []),
    ("mknod /tmp/x b 1; echo st=$?", [r"(?m)^mknod: a block device takes a major and a minor number$",
                                      r"(?m)^st=2$"], []),
    ("mknod /tmp/x c 256 0; echo st=$?", [r"(?m)^mknod: invalid major number: 256\b", r"(?m)^st=2$"], []),
    ("mknod /tmp/x c 1 z; echo st=$?", [r"(?m)^mknod: invalid minor number: z\b", r"(?m)^st=2$"], []),
    ("mknod /tmp/pipe p; echo st=$?", [r"(?m)^mknod: /tmp/pipe: File exists$", r"(?m)^st=1$"], []),
    ("mknod /nowhere/x c 1 3; echo st=$?", [r"(?m)^mknod: /nowhere/x: No such file or directory$",
                                             r"(?m)^st=1$"], []),
    ("ls /tmp", [r"(?m)^disk$"], [r"(?m)^x$"]),
    # The root image's device files reach their drivers.
    ("head -n 1 /dev/fd1", [r"(?m)^%s$" % FLOPPY_MARK], []),
    ("true < /dev/loop0 && true < /dev/loop15 && echo loop-opened", [r"(?m)^loop-opened$"], []),
    ("true < /dev/md0 && true < /dev/md3 && echo md-opened", [r"(?m)^md-opened$"], []),
    (SCSI_CASE, [r"(?m)^\s+8\s+0\s+\d+ sda\b", r"(?m)^\s+8\s+48\s+\d+ sdd\b", r"(?m)^\s*\d+$"], []),
    ("true < /dev/sr0 && echo sr-opened", [r"(?m)^sr-opened$"], []),
]


def readme_command(readme):
    """The README's command that makes a data disk, as it writes it."""
    with open(readme) as f:
        for line in f:
            if re.match(r"^    \S*mke2fs .*\bdata\.img\b", line):
                return shlex.split(line.strip())
    return None


def dev_listing(image):
    """The device files of an image: (name, mode, "major:minor"), sorted."""
    names = re.findall(r"(?m)^/\d+/(0[26]\d{4})/\d+/\d+/([^/]+)/", tool("debugfs", "-R", "ls -p /dev", image).stdout)
    with tempfile.NamedTemporaryFile("w", suffix=".debugfs") as script:
        script.write("".join("stat /dev/%s\n" % name for _, name in names))
        script.flush()
        out = tool("debugfs", "-f", script.name, image).stdout
    numbers = dict(re.findall(r"(?m)^debugfs: stat /dev/(\S+)\n(?:.*\n)*?Device major/minor number: (\S+) ", out))
    return sorted((name, mode, numbers.get(name)) for mode, name in names)


def main():
    p, own, qemu_args = driver_arguments(sys.argv[1:], __doc__, 150, run_qemu=False)
    p.add_argument("--readme", required=True)
    p.add_argument("--root-image", required=True)
    p.add_argument("--smp-root-image", required=True)
    args = p.parse_args(own)
    errors = []
    both = [dev_listing(args.root_image), dev_listing(args.smp_root_image)]
    if not both[0] or both[0] != both[1]:
        errors.append("the root images' device files differ:\n%r\n%r" % tuple(both))
    # The SCSI disks' minors: 16 to a disk, the partitions after it.
    have = {name: numbers for name, _, numbers in both[0]}
    for unit, letter in enumerate("abcd"):
        for part in ("", "1", "2", "3", "4"):
            want = "08:%02d" % (unit * 16 + int(part or 0))
            if have.get("sd" + letter + part) != want:
                errors.append("/dev/sd%s%s is %s, not %s" % (letter, part, have.get("sd" + letter + part), want))
    made = readme_command(args.readme)
    if not made:
        print("device files: FAIL: the README gives no mke2fs command for data.img")
        return 1
    work = tempfile.mkdtemp(prefix="vemox-device-files-")
    data = os.path.join(work, "data.img")
    wide = os.path.join(work, "wide.img")
    floppy = os.path.join(work, "fd1.img")
    with open(floppy, "wb") as f:
        f.write((FLOPPY_MARK + "\n").encode())
        f.truncate(1474560)
    for cmd, cwd in ((made, work), (["mke2fs", "-q", "-F", "-t", "ext2", "-I", "256", wide, "8M"], None)):
        r = tool(*cmd, cwd=cwd)
        if r.returncode:
            print("device files: FAIL: %s: %s" % (" ".join(cmd), r.stderr))
            return 1
    cmd = [sys.executable, RUN_QEMU] + qemu_args + [
        "--hdb", data, "--drive", "file=%s,format=raw,if=ide,index=2" % wide,
        "--drive", "file=%s,format=raw,if=floppy,index=1" % floppy]
    outputs = typed_session(cmd, time.monotonic() + args.timeout, CASES, errors)
    if outputs:
        # Each SCSI disk's file reads as much as the kernel says it holds.
        out = outputs[[case[0] for case in CASES].index(SCSI_CASE)]
        listed = dict((name, int(kb) * 1024) for kb, name in re.findall(r"(?m)^\s+8\s+\d+\s+(\d+) (sd\w+)\b", out))
        read = [int(n) for n in re.findall(r"(?m)^\s*(\d+)$", out)][-len(SCSI_DISKS):]
        if [listed.get(disk) for disk in SCSI_DISKS] != read:
            errors.append("%s read %r bytes; the kernel lists %r" % (SCSI_DISKS, read, listed))

    fsck = tool("e2fsck", "-fn", data)
    if fsck.returncode:
        errors.append("e2fsck of the data disk:\n" + fsck.stdout)
    content = tool("debugfs", "-R", "cat /f", data).stdout
    if content != "written-by-the-guest\n":
        errors.append("the data disk's /f holds %r" % content)
    return verdict("device files", errors, work)


if __name__ == "__main__":
    sys.exit(main())
