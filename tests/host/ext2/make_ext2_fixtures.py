#!/usr/bin/env python3
"""Makes the ext2 volumes of the host tests: good ones with mke2fs, and
copies whose super block or descriptors are corrupted, each refused by a
mount with its own message.

  make_ext2_fixtures.py OUTDIR
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def mke2fs(name, bs, rev, kb, tree=None, extra=()):
    path = os.path.join(out, name)
    opts = ["-O", "none,filetype,sparse_super"] if rev else []
    args = ["mke2fs", "-q", "-F", "-t", "ext2", "-I", "128", "-b", str(bs), "-r", str(rev), "-N", "256",
            "-m", "5"] + opts + list(extra)
    if tree:
        args += ["-d", tree]
    subprocess.run(args + [path, "%dk" % kb], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


with tempfile.TemporaryDirectory() as tmp:
    tree = os.path.join(tmp, "tree")
    os.makedirs(tree + "/dir")
    os.makedirs(tree + "/empty")
    with open(tree + "/file", "wb") as f:
        f.write(bytes(range(256)) * 20)
    good1 = mke2fs("good-1k.img", 1024, 1, 2048, tree)
    mke2fs("good-4k.img", 4096, 1, 8192, tree)
    mke2fs("good-1k-rev0.img", 1024, 0, 2048, tree)
    # Several groups: 4 of 512 blocks, 16 of 256.
    mke2fs("groups4-1k.img", 1024, 1, 2048, extra=["-g", "512"])
    mke2fs("groups16-1k.img", 1024, 1, 4096, extra=["-g", "256"])


def patched(name, changes, base="good-1k.img"):
    """A copy of base with super-block fields (offset, format, value) set."""
    path = os.path.join(out, name)
    shutil.copy(os.path.join(out, base), path)
    with open(path, "r+b") as f:
        for offset, fmt, value in changes:
            f.seek(1024 + offset)
            f.write(struct.pack("<" + fmt, value))
    return path


# name: changes. The host test holds the message each must draw.
patched("bad-magic.img", [(56, "H", 0x1234)])
patched("bad-log-block-3.img", [(24, "I", 3)])
patched("bad-log-block-huge.img", [(24, "I", 0xFFFFFFFF)])
patched("bad-log-frag-huge.img", [(28, "I", 40)])
patched("bad-frag-size.img", [(28, "I", 1)])
patched("zero-blocks-per-group.img", [(32, "I", 0)])
patched("zero-frags-per-group.img", [(36, "I", 0)])
patched("zero-inodes-per-group.img", [(40, "I", 0)])
patched("big-blocks-per-group.img", [(32, "I", 8193)])
patched("big-inodes-per-group.img", [(40, "I", 8193)])
patched("empty-data-zone.img", [(4, "I", 1)])
patched("inode-size-256.img", [(88, "H", 256)])
patched("incompat-0x4.img", [(96, "I", 0x6)])
patched("ro-compat-0x8.img", [(100, "I", 0x9)])
patched("rev-2.img", [(76, "I", 2)])
# Groups of one block over a blocks count of 2^32 - 1: counted in 32 bits
# the descriptor blocks wrap to 0.
patched("huge-blocks-count.img", [(4, "I", 0xFFFFFFFF), (32, "I", 1)])
# More blocks than the device holds.
patched("blocks-beyond-device.img", [(4, "I", 4096)])
# The first group's inode table moved past its group.
path = patched("bad-inode-table.img", [])
with open(path, "r+b") as f:
    f.seek(2048 + 8)
    f.write(struct.pack("<I", 8190))

# A directory whose size claims nearly 4 GB while it holds one block.
path = os.path.join(out, "dir-size-huge.img")
shutil.copy(good1, path)
subprocess.run(["debugfs", "-w", "-R", "sif /dir size 0xfffffc01", path], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
