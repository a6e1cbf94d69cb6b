#!/usr/bin/env python3
"""Memory pressure judged on the host.

copy: a 40 MB file on one ext2 disk (hda) is copied by /tests/copy to a
second, empty one (hdb) on a machine with less memory than the file; the
host then takes both copies off the images and compares them with what it
wrote, and e2fsck checks both file systems.

swap: /tests/swap runs with a swap partition (hdb1, made by mkswap) and a
swap file on an ext2 disk (hda, filled with a pattern before mkswap so that
no block is a hole, written by genext2fs, which allocates every block) plus
the small header fixtures; afterwards swaplabel reads every header as it
did before, the header slots are byte for byte unchanged, and e2fsck
passes the disk.

bigmem: /tests/bigmem runs on a large-memory machine with a swap disk (hda),
a scratch disk (hdb) and an empty ext2 disk (hdc); it is told how much big memory /proc/meminfo must
show, and the host then finds its raw write on the scratch disk.

    mm_reclaim.py copy|swap|shm|bigmem --build BUILD --loader LOADER --image IMAGE
                  [--memory MB] [--smp N] [--timeout S]
"""
import hashlib
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from disk_judge import arguments, dump, fail, fsck, guest, mke2fs, run  # noqa: E402

BIG = 40 << 20


def pattern_bytes(size, seed):
    """Deterministic bytes with no zero 1 KB block."""
    out = bytearray()
    block = 0
    while len(out) < size:
        h = hashlib.sha256(b"%d:%d" % (seed, block)).digest()
        out += h * 32  # 1 KB
        block += 1
    return bytes(out[:size])


def copy_case(args, tmp):
    data = pattern_bytes(BIG, 1)
    stage = os.path.join(tmp, "stage")
    os.mkdir(stage)
    with open(os.path.join(stage, "big"), "wb") as f:
        f.write(data)
    src = os.path.join(tmp, "src.img")
    dst = os.path.join(tmp, "dst.img")
    mke2fs(src, 48 * 1024, stage)
    mke2fs(dst, 48 * 1024)
    guest(args, ["file=%s,format=raw,if=ide,index=0" % src, "file=%s,format=raw,if=ide,index=1" % dst],
          "root=/dev/ram0 init=/tests/copy /dev/hda /dev/hdb")
    fsck(src, "the source disk")
    fsck(dst, "the target disk")
    for image, what in ((src, "source"), (dst, "target")):
        got = dump(image, "/big", os.path.join(tmp, what))
        if got != data:
            diff = next((i for i in range(min(len(got), len(data))) if got[i] != data[i]), min(len(got), len(data)))
            fail("the %s copy differs from what the host wrote (%d bytes, first difference at %d)"
                 % (what, len(got), diff))
    print("mm_reclaim: both copies equal the host's file")


# ---- swap ----------------------------------------------------------------

PAGE = 4096
PART_PAGES = 16384          # 64 MB partition
FILE_PAGES = 6144           # 24 MB swap file
SMALL_PAGES = 16            # the extra areas that fill the table


def mkswap(path, label):
    run(["mkswap", "-L", label, path])


def swaplabel(path):
    return run(["swaplabel", path])


def v2_header(page_limit, bad=(), version=1, signature=b"SWAPSPACE2"):
    h = bytearray(PAGE)
    struct.pack_into("<III", h, 1024, version, page_limit, len(bad))
    for k, b in enumerate(bad[:637]):
        struct.pack_into("<i", h, 1536 + 4 * k, b)
    h[4086:4096] = signature
    return h


def v1_header(good_slots):
    h = bytearray(PAGE)
    for i in good_slots:
        h[i // 8] |= 1 << (i % 8)
    h[4086:4096] = b"SWAP-SPACE"
    return h


def fixture(header, pages, seed):
    body = bytearray(header)
    body += pattern_bytes((pages - 1) * PAGE, seed)
    return bytes(body)


def swap_case(args, tmp):
    stage = os.path.join(tmp, "stage")
    os.mkdir(stage)
    # The swap file: a pattern everywhere, then mkswap's header.
    swapfile = os.path.join(stage, "swapfile")
    with open(swapfile, "wb") as f:
        f.write(pattern_bytes(FILE_PAGES * PAGE, 2))
    mkswap(swapfile, "vmxfile")
    for k in range(6):
        small = os.path.join(stage, "small%d" % k)
        with open(small, "wb") as f:
            f.write(pattern_bytes(SMALL_PAGES * PAGE, 10 + k))
        mkswap(small, "small%d" % k)
    # Headers that must be refused, each with pattern pages behind it.
    bad = {
        "v1-empty": v1_header([0]),
        "v1-past-end": v1_header(range(1, 64)),
        "v2-version2": v2_header(15, version=2),
        "v2-bad-count": v2_header(15, bad=[3] * 638),
        "v2-huge-limit": v2_header(0xFFFFFF),
        "v2-bad-zero": v2_header(15, bad=[0]),
        "v2-limit-0": v2_header(0),
        "v2-limit-1": v2_header(1),
        "v2-past-end": v2_header(17),
        "no-signature": v2_header(15, signature=b"NOTASWAP!!"),
    }
    os.mkdir(os.path.join(stage, "bad"))
    for name, header in bad.items():
        with open(os.path.join(stage, "bad", name), "wb") as f:
            f.write(fixture(header, 16, 50))
    # A good version-1 area of 16 pages (slots 1..15), as our own tool makes it.
    with open(os.path.join(stage, "v1-good"), "wb") as f:
        f.write(fixture(v1_header(range(1, 16)), 16, 51))
    disk = os.path.join(tmp, "data.img")
    run(["genext2fs", "-b", str(40 * 1024), "-N", "64", "-d", stage, disk])
    # A file with a hole in its slots: written after the image, sparse. The
    # header's unread bytes are filled so that its own blocks are on disk.
    holey = os.path.join(tmp, "holey")
    header = v2_header(15)
    for start, end in ((0, 1024), (1036, 4086)):
        header[start:end] = b"\xee" * (end - start)
    with open(holey, "wb") as f:
        f.write(header)
        f.seek(15 * PAGE)
        f.write(b"\x01" * PAGE)
    run(["debugfs", "-w", "-R", "write %s /holey" % holey, disk])
    fsck(disk, "the data disk as made")

    part_img = os.path.join(tmp, "part.img")
    with open(part_img, "wb") as f:
        f.write(pattern_bytes(PART_PAGES * PAGE, 3))
    mkswap(part_img, "vmxpart")
    swapdisk = os.path.join(tmp, "swap.img")
    with open(swapdisk, "wb") as f:
        f.truncate(2048 * 512 + PART_PAGES * PAGE)
    run(["sfdisk", "-q", swapdisk], input="label: dos\nstart=2048, size=%d, type=82\n" % (PART_PAGES * 8))
    with open(part_img, "rb") as src, open(swapdisk, "r+b") as dst:
        dst.seek(2048 * 512)
        dst.write(src.read())

    def headers():
        with open(swapdisk, "rb") as f:
            f.seek(2048 * 512)
            part = f.read(PAGE)
        fheaders = {}
        for name in ["/swapfile"] + ["/small%d" % k for k in range(6)]:
            fheaders[name] = dump(disk, name, os.path.join(tmp, "hdr"))[:PAGE]
        return part, fheaders

    def labels():
        out = {}
        with open(swapdisk, "rb") as f:
            f.seek(2048 * 512)
            with open(os.path.join(tmp, "p"), "wb") as p:
                p.write(f.read(PAGE * 16))
        out["part"] = swaplabel(os.path.join(tmp, "p"))
        for name in ["swapfile", "small0"]:
            d = dump(disk, "/" + name, os.path.join(tmp, name + ".h"))
            out[name] = swaplabel(os.path.join(tmp, name + ".h"))
        return out

    before, labels_before = headers(), labels()
    guest(args, ["file=%s,format=raw,if=ide,index=0" % disk, "file=%s,format=raw,if=ide,index=1" % swapdisk],
          "root=/dev/ram0 init=/tests/swap")
    after, labels_after = headers(), labels()
    if before != after:
        fail("a swap header slot changed")
    if labels_before != labels_after:
        fail("swaplabel reads a header differently: %r -> %r" % (labels_before, labels_after))
    print("swaplabel:\n" + "".join(labels_after.values()))
    fsck(disk, "the data disk after the run")
    print("mm_reclaim: swap headers unchanged, the disk checks clean")


# ---- shared memory through swap -----------------------------------------

SHM_SWAP_PAGES = 8192       # two 32 MB swap disks


def shm_case(args, tmp):
    disks = []
    for name in ["a", "b"]:
        path = os.path.join(tmp, "swap-%s.img" % name)
        with open(path, "wb") as f:
            f.truncate(SHM_SWAP_PAGES * PAGE)
        mkswap(path, "vmxshm" + name)
        disks.append("file=%s,format=raw,if=ide,index=%d" % (path, len(disks)))
    guest(args, disks, "root=/dev/ram0 init=/tests/shm_swap")
    print("mm_reclaim: the segment kept its bytes")


# ---- memory above 896 MB ------------------------------------------------

BIGMEM_SWAP_PAGES = 256 * 1024   # 1 GB of swap
BIGMEM_RAW_BYTES = 256 * 1024    # what /tests/bigmem writes through raw1


def bigmem_raw_pattern():
    """The bytes /tests/bigmem writes to hdb: every 16th word patterned."""
    words = []
    for pg in range(BIGMEM_RAW_BYTES // PAGE):
        for k in range(PAGE // 4):
            words.append(((pg * 2654435761) ^ 6 ^ (k << 20)) & 0xFFFFFFFF if k % 16 == 0 else 0)
    return struct.pack("<%dI" % len(words), *words)


# The sparse file /tests/bigmem leaves on hdc: its size and the two pieces
# it wrote (offset, bytes), the first across a block boundary below 3 GB.
LARGE_FILE_PIECES = ((0xC0000000 - 10, b"across-the-3-GB-line"),
                     (0x100000000 + 3 * 1024 + 100, b"four-GB-and-3-blocks"))
FILES_BLOCK = 1024


def check_large_file(image):
    """The volume gained the large-file mark, and debugfs finds the size and
    the bytes the guest wrote (each block found through bmap, read off the
    image) and nothing in the holes around them."""
    features = run(["dumpe2fs", "-h", image])
    if "large_file" not in next((l for l in features.splitlines() if l.startswith("Filesystem features:")), ""):
        fail("the file disk lacks the large-file mark:\n" + features)
    stat = run(["debugfs", "-R", "stat /large", image])
    size = next((int(l.split("Size:")[1].split()[0]) for l in stat.splitlines() if "Size:" in l), None)
    want_size = LARGE_FILE_PIECES[-1][0] + len(LARGE_FILE_PIECES[-1][1])
    if size != want_size:
        fail("debugfs gives /large %r bytes, want %d:\n%s" % (size, want_size, stat))
    with open(image, "rb") as f:
        def block(lblk):
            out = run(["debugfs", "-R", "bmap /large %d" % lblk, image]).split()
            phys = int(out[-1]) if out and out[-1].isdigit() else 0
            if not phys:
                return bytes(FILES_BLOCK)
            f.seek(phys * FILES_BLOCK)
            return f.read(FILES_BLOCK)
        for offset, data in LARGE_FILE_PIECES:
            first = offset // FILES_BLOCK - 1
            last = (offset + len(data) - 1) // FILES_BLOCK + 1
            got = b"".join(block(b) for b in range(first, last + 1))
            want = bytearray(len(got))
            start = offset - first * FILES_BLOCK
            want[start:start + len(data)] = data
            if got != bytes(want):
                fail("/large around %#x differs from what the guest wrote" % offset)
    print("mm_reclaim: the file past 4 GB has its size and bytes on the disk")


def bigmem_case(args, tmp):
    # The firmware keeps the top 128 KB below the memory size; the frame at
    # 1 GB is never used.
    end_kb = args.memory * 1024 - 128
    big_kb = min(end_kb, 3968 * 1024) - 896 * 1024 - (4 if end_kb > 1024 * 1024 else 0)
    swap = os.path.join(tmp, "swap.img")
    with open(swap, "wb") as f:
        f.truncate(BIGMEM_SWAP_PAGES * PAGE)
    mkswap(swap, "vmxbig")
    scratch = os.path.join(tmp, "scratch.img")
    with open(scratch, "wb") as f:
        f.truncate(4 << 20)
    files = os.path.join(tmp, "files.img")
    mke2fs(files, 8192)
    guest(args, ["file=%s,format=raw,if=ide,index=0" % swap, "file=%s,format=raw,if=ide,index=1" % scratch,
                 "file=%s,format=raw,if=ide,index=2" % files],
          "root=/dev/ram0 init=/tests/bigmem %d" % big_kb)
    fsck(files, "the file disk")
    check_large_file(files)
    with open(scratch, "rb") as f:
        got = f.read(BIGMEM_RAW_BYTES)
    want = bigmem_raw_pattern()
    if got != want:
        first = next(i for i in range(len(want)) if got[i] != want[i])
        fail("the scratch disk differs from the raw write, first at byte %d" % first)
    print("mm_reclaim: big memory kept every pattern; the raw write reached the disk")


def main():
    p = arguments(["copy", "swap", "shm", "bigmem"], 16, 240)
    p.add_argument("--cpu", default=None)
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="vemox-reclaim-") as tmp:
        {"copy": copy_case, "swap": swap_case, "shm": shm_case, "bigmem": bigmem_case}[args.case](args, tmp)


if __name__ == "__main__":
    main()
