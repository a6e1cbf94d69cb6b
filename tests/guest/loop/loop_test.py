#!/usr/bin/env python3
"""Loop device guest test. Makes on the host an ext2 disk (hda) holding two
inner ext2 volumes as files, one of them XOR-coded, and a file with holes,
plus a raw disk (hdb) with an ext2 volume 1536 bytes in; the outer disk has
blocks of 4 KB or, with --outer-block 1024, of 1 KB. Boots kernel-boot
with loop-check as the first program, and checks the start-up order of the
block drivers. Afterwards the host's e2fsck -fn must accept every volume
(the coded one decoded first), and debugfs must find what the guest wrote.

  loop_test.py --build DIR --loader LOADER --checker LOOP_CHECK
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ext2"))
sys.path.insert(0, os.path.join(HERE, ".."))
from ext2_test import make_base, mke2fs, debugfs, pattern  # noqa: E402
from disk_judge import checker_arguments  # noqa: E402

GUEST_DRIVER = os.path.join(HERE, "..", "guest_test.py")
RUN_QEMU = os.path.join(HERE, "..", "..", "..", "tools", "run-qemu")
XOR_KEY = b"Vemox42"
INNER_KB = 2048
SPARSE_BYTES = 65536
HDB_OFFSET = 1536
HDB_KB = 4096


def xor_code(data, key):
    """Byte p of the backing file is coded with key byte (p mod 512) mod
    the key size: every piece the device hands over starts at a multiple of
    512 of the file here."""
    n = len(key)
    table = bytes(key[(i & 511) % n] for i in range(512))
    out = bytearray(data)
    for i in range(len(out)):
        out[i] ^= table[i & 511]
    return bytes(out)


def inner_volume(tmp, name):
    root = os.path.join(tmp, name + "-tree")
    os.makedirs(root)
    with open(os.path.join(root, "hello"), "wb") as f:
        f.write(b"hello from the host")
    img = os.path.join(tmp, name)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-I", "128", "-b", "1024", "-N", "128", "-m", "0",
                    "-O", "none,filetype,sparse_super", "-d", root, img, "%dk" % INNER_KB], check=True,
                   env=dict(os.environ, E2FSPROGS_FAKE_TIME="1500000000"))
    return img


def fsck(img, what, failures):
    r = subprocess.run(["e2fsck", "-fn", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode:
        print(r.stdout)
        failures.append("e2fsck -fn of %s: exit status %d" % (what, r.returncode))


def written_by_guest(img, tag, what, failures):
    if debugfs(img, "cat /guest-file") != pattern(tag, 0, 20000):
        failures.append("guest-file on %s" % what)
    if b"guest-dir" not in debugfs(img, "ls -p /"):
        failures.append("guest-dir on %s" % what)
    if debugfs(img, "cat /hello") != b"hello from the host":
        failures.append("hello on %s" % what)


def main():
    p = checker_arguments("kernel-boot")
    p.add_argument("--outer-block", type=int, default=4096, choices=(1024, 4096),
                   help="block size of the outer disk's ext2 volume")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="vemox-loop-") as tmp:
        # The outer disk: with 4 KB blocks the device's 1 KB requests are
        # pieces of backing blocks; with 1 KB blocks a 4 KB request of the
        # inner volume spans several.
        outer = os.path.join(tmp, "outer")
        os.makedirs(outer)
        with open(inner_volume(tmp, "plain.img"), "rb") as f:
            plain = f.read()
        with open(os.path.join(outer, "plain.img"), "wb") as f:
            f.write(plain)
        with open(os.path.join(outer, "xor.img"), "wb") as f:
            f.write(xor_code(plain, XOR_KEY))
        with open(os.path.join(outer, "sparse.img"), "wb") as f:
            f.truncate(SPARSE_BYTES)
            f.seek(8192)
            f.write(pattern(4, 0, 1024))
        hda = os.path.join(tmp, "hda.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-I", "128", "-b", str(args.outer_block), "-N", "64", "-O", "none,filetype,sparse_super", "-m", "0",
                        "-d", outer, hda, "16m"], check=True,
                       env=dict(os.environ, E2FSPROGS_FAKE_TIME="1500000000"))
        hdb = os.path.join(tmp, "hdb.img")
        with open(inner_volume(tmp, "dev.img"), "rb") as f:
            dev = f.read()
        with open(hdb, "wb") as f:
            f.truncate(HDB_KB * 1024)
            f.write(b"hdb block zero")
            f.seek(HDB_OFFSET)
            f.write(dev)

        root = os.path.join(tmp, "root")
        make_base(root, args.checker)
        os.rename(root + "/sbin/ext2-check", root + "/sbin/loop-check")
        boot_img = mke2fs("mke2fs", 1024, 1, root, os.path.join(tmp, "boot.img"), 1024)
        cmd = [sys.executable, GUEST_DRIVER, "--timeout", "120", "--run-qemu", RUN_QEMU, "--verdict",
               "--expect", r"RAM disk driver initialized",
               "--expect", r"^loop: registered device at major 7$",
               "--expect", r"^hda: ",
               "--", "--build", args.build, "--loader", args.loader, os.path.join(args.build, args.image),
               "-m", "32", "--smp", "1", "--initrd", boot_img, "--hda", hda, "--hdb", hdb,
               "--append", "root=/dev/ram0 init=/sbin/loop-check"]
        rc = subprocess.run(cmd).returncode
        if rc:
            sys.exit(rc)

        failures = []
        fsck(hda, "the outer disk", failures)
        for name in ("plain.img", "xor.img", "sparse.img"):
            subprocess.run(["debugfs", "-R", "dump /%s %s/out-%s" % (name, tmp, name), hda], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out_plain = os.path.join(tmp, "out-plain.img")
        fsck(out_plain, "plain.img", failures)
        written_by_guest(out_plain, 1, "plain.img", failures)

        decoded = os.path.join(tmp, "decoded-xor.img")
        with open(os.path.join(tmp, "out-xor.img"), "rb") as f, open(decoded, "wb") as g:
            g.write(xor_code(f.read(), XOR_KEY))
        fsck(decoded, "xor.img decoded", failures)
        written_by_guest(decoded, 2, "xor.img decoded", failures)

        inner = os.path.join(tmp, "out-hdb-volume.img")
        with open(hdb, "rb") as f, open(inner, "wb") as g:
            f.seek(HDB_OFFSET)
            g.write(f.read(INNER_KB * 1024))
        fsck(inner, "the volume on hdb", failures)
        written_by_guest(inner, 3, "the volume on hdb", failures)

        with open(os.path.join(tmp, "out-sparse.img"), "rb") as f:
            sparse = f.read()
        expect = bytearray(SPARSE_BYTES)
        expect[8192:9216] = pattern(4, 0, 1024)
        expect[32768:33792] = pattern(5, 0, 1024)
        expect[50000:50100] = pattern(5, 0, 100)
        if sparse != bytes(expect):
            failures.append("contents of sparse.img")
        for f in failures:
            print("loop test FAILED:", f)
        sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
