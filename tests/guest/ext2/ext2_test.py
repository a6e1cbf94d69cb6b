#!/usr/bin/env python3
"""ext2 guest tests. Makes ext2 volumes on the host with mke2fs (and
genext2fs when present), boots a kernel with one as the initial RAM disk and
the checker program (ext2-check) as the first program, and lets it compare
file contents, sizes and link texts with what the host wrote. The write case
gives the guest a second volume as an IDE disk, lets the checker run its
workload there, and then judges the volume with e2fsck -fn and debugfs.

  ext2_test.py --case NAME --build DIR --loader LOADER --checker EXT2_CHECK
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

IMAGE_KB = 8192  # the RAM disk is made this large on the command line
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from disk_judge import checker_arguments  # noqa: E402
GUEST_DRIVER = os.path.join(HERE, "..", "guest_test.py")
RUN_QEMU = os.path.join(HERE, "..", "..", "..", "tools", "run-qemu")

# name: (tool, block size, revision, where). "initrd" and "initrd-gz": the
# volume is the root, loaded into the RAM disk as it is or compressed.
# "disk": the volume is the first IDE disk, mounted by the checker under a
# small root of its own. Larger blocks from the RAM disk also check that the
# loaded 1 KB blocks survive the change of the RAM disk's block size.
CASES = {
    "read-1k-rev1": ("mke2fs", 1024, 1, "initrd"),
    "read-1k-rev0": ("mke2fs", 1024, 0, "initrd-gz"),
    "read-2k-initrd": ("mke2fs", 2048, 1, "initrd"),
    "read-2k-initrd-gz": ("mke2fs", 2048, 1, "initrd-gz"),
    "read-4k-initrd": ("mke2fs", 4096, 1, "initrd"),
    "read-4k-initrd-gz": ("mke2fs", 4096, 0, "initrd-gz"),
    "read-2k-rev1": ("mke2fs", 2048, 1, "disk"),
    "read-4k-rev1": ("mke2fs", 4096, 1, "disk"),
    "read-4k-rev0": ("mke2fs", 4096, 0, "disk"),
    "read-genext2fs": ("genext2fs", 1024, 1, "initrd-gz"),
}
HDA = 0x300


def pattern(tag, start, n):
    return bytes(((k * 31 + tag * 7 + (k >> 9)) & 0xff) for k in range(start, start + n))


def first_triple_block(bs):
    a = bs // 4
    return 12 + a + a * a


def make_base(root, checker):
    """What every root needs: the checker, /dev, /mnt and /etc."""
    for d in ("/sbin", "/etc", "/mnt", "/dev"):
        os.makedirs(root + d, exist_ok=True)
    shutil.copy(checker, root + "/sbin/ext2-check")
    os.chmod(root + "/sbin/ext2-check", 0o755)


def make_tree(root, bs, checker):
    """Files whose pieces the guest checks; returns manifest lines."""
    lines = []
    make_base(root, checker)

    def add_file(path, data):
        full = root + path
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        lines.append("data %s 0 %x %x" % (path, len(data), zlib.crc32(data)))
        lines.append("size %s %x" % (path, len(data)))

    add_file("/empty", b"")
    add_file("/small", b"hello, ext2\n")
    for n in (1, 11, 12, 13):
        add_file("/blocks-%d" % n, pattern(n, 0, n * bs))
    add_file("/odd", pattern(20, 0, 12 * bs + 77))
    # Through the double-indirect level.
    a = bs // 4
    add_file("/double", pattern(21, 0, (12 + a + 3) * bs + 5))
    # A directory of several blocks, and nested ones.
    for k in range(150):
        add_file("/many/entry-with-a-long-name-%03d" % k, b"%d\n" % k)
    lines.append("count /many %x" % 152)
    add_file("/a/b/c/d/deep", pattern(22, 0, 3000))
    odd = pattern(20, 0, 12 * bs + 77)
    lines.append("mmap /odd %x %x" % (len(odd), zlib.crc32(odd)))
    # Symbolic links: 59 bytes stay in the inode, 60 take a block.
    for n, c in ((59, "x"), (60, "y"), (200, "z")):
        target = c * n
        os.symlink(target, root + "/link-%d" % n)
        lines.append("link /link-%d %s" % (n, target))
    os.symlink("a/b/c/d/deep", root + "/to-deep")
    lines.append("data /to-deep 0 bb8 %x" % zlib.crc32(pattern(22, 0, 3000)))

    # Sparse: data at the start of the single, double and triple indirect
    # ranges with holes between; holes read as zeros.
    blocks = [0, 12, 12 + a, first_triple_block(bs)]
    if bs > 1024:
        blocks = blocks[:3]  # the triple range lies past 4 GB or needs 512 MB
    path = root + "/sparse"
    with open(path, "wb") as f:
        for b in blocks:
            f.seek(b * bs + 3)
            f.write(pattern(23, b, 100))
    size = os.path.getsize(path)
    lines.append("size /sparse %x" % size)
    for b in blocks:
        piece = pattern(23, b, 100)
        lines.append("data /sparse %x %x %x" % (b * bs + 3, len(piece), zlib.crc32(piece)))
        # The hole just before the piece, across a block boundary.
        if b:
            hole = bytes(bs + 3)
            lines.append("data /sparse %x %x %x" % (b * bs - bs, len(hole), zlib.crc32(hole)))
    return lines


def mke2fs(tool, bs, rev, root, img, kb):
    if tool == "genext2fs":
        subprocess.run(["genext2fs", "-z", "-B", str(bs), "-b", str(kb * 1024 // bs), "-N", "512",
                        "-d", root, img], check=True)
    else:
        opts = ["-O", "none,filetype,sparse_super"] if rev else []
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-I", "128", "-b", str(bs), "-r", str(rev),
                        "-N", "512", "-m", "0"] + opts + ["-d", root, img, "%dk" % kb],
                       check=True, env=dict(os.environ, E2FSPROGS_FAKE_TIME="1500000000"))
    # The console node, without needing the right to make nodes here.
    # debugfs makes nodes by name in its current directory.
    script = img + "-nodes"
    with open(script, "w") as f:
        f.write("cd /dev\nmknod console c 5 1\nsif /dev/console mode 020600\n")
    subprocess.run(["debugfs", "-w", "-f", script, img], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return img


def boot(args, initrd, append, hda=None, judge=("--verdict",)):
    cmd = [sys.executable, GUEST_DRIVER, "--timeout", "60", "--run-qemu", RUN_QEMU] + list(judge) + ["--",
           "--build", args.build, "--loader", args.loader, os.path.join(args.build, "kernel-smp"),
           "-m", "64", "--smp", "1", "--initrd", initrd, "--append", append]
    if hda:
        cmd += ["--hda", hda]
    return subprocess.run(cmd).returncode


def boot_root(args, tmp):
    """A small root holding only the checker, for the disk cases."""
    root = os.path.join(tmp, "boot")
    make_base(root, args.checker)
    img = os.path.join(tmp, "boot.img")
    mke2fs("mke2fs", 1024, 1, root, img, 1024)
    return img


def read_case(args, tmp):
    tool, bs, rev, where = CASES[args.case]
    root = os.path.join(tmp, "root")
    lines = make_tree(root, bs, args.checker)
    with open(root + "/etc/ext2-manifest", "w") as f:
        f.write("\n".join(lines) + "\n")
    img = os.path.join(tmp, "root.img")
    mke2fs(tool, bs, rev, root, img, IMAGE_KB)
    verify = "init=/sbin/ext2-check verify /etc/ext2-manifest"
    if where == "disk":
        return boot(args, boot_root(args, tmp), "root=/dev/ram0 %s 0x%x" % (verify, HDA), hda=img)
    if where == "initrd-gz":
        with open(img, "rb") as f, gzip.open(img + ".gz", "wb") as g:
            g.write(f.read())
        img += ".gz"
    return boot(args, img, "ramdisk_size=%d root=/dev/ram0 %s" % (IMAGE_KB, verify))


def root_not_directory_case(args, tmp):
    """A root volume whose inode 2 is a regular file by its mode is refused
    with a message, and the root mount ends as it does without a volume."""
    root = os.path.join(tmp, "root")
    make_base(root, args.checker)
    img = mke2fs("mke2fs", 1024, 1, root, os.path.join(tmp, "root.img"), 1024)
    subprocess.run(["debugfs", "-w", "-R", "sif <2> mode 0100755", img], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    judge = ("--expect", r"^EXT2-fs: the root inode is not a directory \(mode 0100755\)$",
             "--expect-panic", r"Kernel panic: VFS: Unable to mount root fs on 01:00")
    return boot(args, img, "ramdisk_size=%d root=/dev/ram0 init=/sbin/ext2-check" % IMAGE_KB, judge=judge)


# The write workload's volumes: (block size, revision, megabytes).
WRITE_CASES = {
    "write-1k": (1024, 1, 16),
    "write-1k-rev0": (1024, 0, 16),
    "write-4k": (4096, 1, 24),
}


def debugfs(img, request):
    return subprocess.run(["debugfs", "-R", request, img], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout


def listing(img, path):
    """The names of a directory, from debugfs's parseable listing."""
    names = []
    for line in debugfs(img, "ls -p " + path).splitlines():
        fields = line.split(b"/")
        # A block's first record stays with inode 0 when its name goes.
        if len(fields) >= 7 and fields[1] != b"0":
            names.append(fields[5])
    return names


def write_case(args, tmp):
    bs, rev, mb = WRITE_CASES[args.case]
    empty = os.path.join(tmp, "empty")
    os.makedirs(empty)
    img = os.path.join(tmp, "disk.img")
    mke2fs("mke2fs", bs, rev, empty, img, mb * 1024)
    rc = boot(args, boot_root(args, tmp), "root=/dev/ram0 init=/sbin/ext2-check work 0x%x" % HDA, hda=img)
    if rc:
        return rc
    # The host's own checker must find nothing to fix.
    r = subprocess.run(["e2fsck", "-fn", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(r.stdout)
    if r.returncode:
        print("ext2 test FAILED: e2fsck -fn exit status %d" % r.returncode)
        return 1
    # The tree and contents as the workload left them.
    failures = []
    names = listing(img, "/")
    for name in (b"d", b"e", b"fifo", b"null", b"ram", b"fast", b"slow", b"rel", b"sparse", b"big", b"sync",
                 b"edge"):
        if name not in names:
            failures.append("missing /%s" % name.decode())
    for name in (b"a", b"a2", b"gone", b"empty"):
        if name in names:
            failures.append("left over /%s" % name.decode())
    if b"over" not in listing(img, "/e") or b"moved" not in listing(img, "/e"):
        failures.append("/e lacks over or moved")
    dnames = listing(img, "/d")
    kept = [n for n in dnames if n.startswith(b"name-with-some-length-")]
    if len(kept) != 60 or b"a3" not in dnames:
        failures.append("/d holds %d names and a3: %s" % (len(kept), b"a3" in dnames))
    expect = {
        # A link of /a, which got 123 bytes appended before it was unlinked.
        "/d/a3": pattern(2, 0, 5123),
        "/slow": b"b" * 60,
        "/e/moved/in": pattern(1, 0, 100),
        "/big": pattern(4, 0, 5000) + bytes(4000),
        "/sync": pattern(5, 0, 40 * 1024 + 17),
        "/edge": b"",
    }
    for path, data in expect.items():
        if debugfs(img, "cat " + path) != data:
            failures.append("contents of " + path)
    sparse = debugfs(img, "cat /sparse")
    if len(sparse) != 70000100:
        failures.append("size of /sparse")
    else:
        for off in (0, 1000, 12 * 1024 - 5, 268 * 1024 - 7, 65804 * 1024 - 3, 70000000):
            if sparse[off:off + 100] != pattern(3, off, 100):
                failures.append("/sparse at %d" % off)
    if b"a" * 59 not in debugfs(img, "stat /fast"):
        failures.append("link text of /fast")
    for f in failures:
        print("ext2 test FAILED:", f)
    return 1 if failures else 0


def main():
    p = checker_arguments()
    p.add_argument("--case", required=True)
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="vemox-ext2-") as tmp:
        if args.case in CASES:
            rc = read_case(args, tmp)
        elif args.case in WRITE_CASES:
            rc = write_case(args, tmp)
        elif args.case == "root-not-directory":
            rc = root_not_directory_case(args, tmp)
        else:
            print("unknown case", args.case)
            rc = 2
    sys.exit(rc)


if __name__ == "__main__":
    main()
