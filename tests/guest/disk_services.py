#!/usr/bin/env python3
"""Process accounting, disk quotas and raw devices, judged on the host.

acct: /tests/acct runs with an empty ext2 disk (hdb); afterwards /pacct is
taken off the image and read by the build machine's accounting tools
(dump-acct, lastcomm) and by our own decoder, and e2fsck checks the disk.

quota: /tests/quota runs on an ext2 disk (hdb) carrying quota.user and
quota.group made here; afterwards the usage recorded for uid 500 and gid 600
must equal what debugfs finds on the image, and e2fsck checks the disk.

raw: /tests/raw runs with a disk (hdb) whose sectors carry their numbers
and one partition from sector 64; afterwards exactly the sectors it wrote
differ from the pattern, holding its bytes.

nosys: on a kernel without accounting and quotas both calls answer -38.

    disk_services.py acct|quota|raw|nosys --build BUILD --loader LOADER
                     [--image IMAGE] [--smp N] [--memory MB] [--timeout S]
"""
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from disk_judge import arguments, dump, fail, fsck, guest, mke2fs, run  # noqa: E402

ACCT = struct.Struct("<BBHHHI9H2xI16s12x")   # the 64-byte accounting record
DQBLK = struct.Struct("<8I")                 # the 32-byte quota record
assert ACCT.size == 64 and DQBLK.size == 32
NO_RESERVE = ["-m", "0"]


def hdb(path):
    return "file=%s,format=raw,if=ide,index=1" % path


# ---- accounting ------------------------------------------------------------

def decode_acct(data):
    recs = []
    for off in range(0, len(data), 64):
        f = ACCT.unpack_from(data, off)
        recs.append({"flag": f[0], "uid": f[2], "gid": f[3], "exit": f[15],
                     "comm": f[16].split(b"\0")[0].decode()})
    return recs


def acct_case(args, tmp):
    disk = os.path.join(tmp, "acct.img")
    mke2fs(disk, 2048, options=NO_RESERVE)
    log = os.path.join(tmp, "serial.log")
    guest(args, [hdb(disk)], "root=/dev/ram0 init=/tests/acct /dev/hdb",
          ["Process accounting paused", "Process accounting resumed"], log)
    with open(log, errors="replace") as f:
        text = f.read()
    for msg in ("Process accounting paused", "Process accounting resumed"):
        if text.count(msg) != 1:
            fail("%r printed %d times" % (msg, text.count(msg)))
    fsck(disk)
    pacct = os.path.join(tmp, "pacct")
    data = dump(disk, "/pacct", pacct)
    if len(data) != 5 * 64:
        fail("/pacct holds %d bytes, expected 5 records" % len(data))
    want = [("acct", 0x01, 0, 0, 7 << 8), ("echo", 0x00, 0, 0, 0), ("acct", 0x12, 0, 0, 9),
            ("echo", 0x02, 500, 600, 0), ("acct", 0x02, 0, 0, 0)]
    got = [(r["comm"], r["flag"], r["uid"], r["gid"], r["exit"]) for r in decode_acct(data)]
    if got != want:
        fail("records decoded on the host: %s, expected %s" % (got, want))
    # The build machine's own tools read the same file: dump-acct's columns
    # are command, version, three times, uid, gid, ..., flags, exit code.
    out = run(["dump-acct", pacct])
    rows = [[c.strip() for c in line.split("|")] for line in out.splitlines() if line.strip()]
    flag_letters = {0x01: "F", 0x02: "S", 0x10: "X"}
    cols = [(r[0], r[5], r[6], r[11].replace(" ", "")) for r in rows]
    expect = [(c, str(u), str(g), "".join(l for b, l in sorted(flag_letters.items(), key=lambda x: "SFX".index(x[1]))
                                          if fl & b)) for c, fl, u, g, _ in want]
    if cols != expect:
        fail("dump-acct reads %s, expected %s" % (cols, expect))
    # lastcomm lists the newest first, with the user's name (or number).
    out = run(["lastcomm", "-f", pacct])
    seen = []
    for line in out.splitlines():
        words = line.split()
        seen.append((words[0], words[words.index("__") - 1]))
    names = {0: "root", 500: "500"}
    if seen != [(c, names[u]) for c, _, u, _, _ in reversed(want)]:
        fail("lastcomm lists %s" % seen)
    print("disk_services: the accounting tools read the records as written")


# ---- quotas ------------------------------------------------------------------

GRACE = 3
WARNINGS = [
    r"/mnt: warning, user disk quota exceeded$",
    r"/mnt: write failed, user disk limit reached\.$",
    r"/mnt: warning, user disk quota exceeded$",
    r"/mnt: write failed, user disk quota exceeded too long\.$",
    r"/mnt: warning, user file quota exceeded$",
    r"/mnt: write failed, user file limit reached$",
]


def quota_file(records):
    data = bytearray(records * 32)
    DQBLK.pack_into(data, 0, 0, 0, 0, 0, 0, 0, GRACE, GRACE)
    return bytes(data)


def usage(image):
    """Blocks (1 KB) and inodes of every owner, read straight off the image."""
    with open(image, "rb") as f:
        img = f.read()
    sb = img[1024:2048]
    inodes_count, blocks_count = struct.unpack_from("<II", sb, 0)
    first_data, log_bs = struct.unpack_from("<II", sb, 20)
    per_group = struct.unpack_from("<I", sb, 40)[0]
    bs = 1024 << log_bs
    groups = (inodes_count + per_group - 1) // per_group
    gdt = (first_data + 1) * bs
    users, groups_use = {}, {}
    for g in range(groups):
        inode_bitmap, inode_table = struct.unpack_from("<II", img, gdt + 32 * g + 4)
        for k in range(per_group):
            ino = g * per_group + k + 1
            if ino > inodes_count or not img[inode_bitmap * bs + k // 8] & (1 << (k % 8)):
                continue
            if ino < 11 and ino != 2:
                continue     # reserved inodes other than the root are nobody's
            off = inode_table * bs + 128 * k
            uid, = struct.unpack_from("<H", img, off + 2)
            gid, = struct.unpack_from("<H", img, off + 24)
            blocks, = struct.unpack_from("<I", img, off + 28)
            for table, key in ((users, uid), (groups_use, gid)):
                b, n = table.get(key, (0, 0))
                table[key] = (b + blocks // 2, n + 1)
    return users, groups_use


def quota_case(args, tmp):
    stage = os.path.join(tmp, "stage")
    os.mkdir(stage)
    for name, data in (("quota.user", quota_file(1024)), ("quota.group", quota_file(1024)),
                       ("quota.empty", b""), ("quota.odd", b"\0" * 33)):
        with open(os.path.join(stage, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(stage, name), 0o600)
    disk = os.path.join(tmp, "quota.img")
    mke2fs(disk, 4096, stage, NO_RESERVE)
    guest(args, [hdb(disk)], "root=/dev/ram0 init=/tests/quota /dev/hdb", WARNINGS)
    fsck(disk)
    users, groups_use = usage(disk)
    for name, table, ident in (("quota.user", users, 500), ("quota.group", groups_use, 600)):
        data = dump(disk, "/" + name, os.path.join(tmp, name))
        rec = DQBLK.unpack_from(data, ident * 32)
        want = table.get(ident, (0, 0))
        if (rec[2], rec[5]) != want:
            fail("%s record %d holds %d blocks and %d inodes; the disk has %d and %d"
                 % (name, ident, rec[2], rec[5], want[0], want[1]))
        print("disk_services: %s agrees with the disk for %d: %d blocks, %d inodes" % (name, ident, *want))
    rec = DQBLK.unpack_from(dump(disk, "/quota.user", os.path.join(tmp, "qu")), 500 * 32)
    if rec[:2] != (30, 20) or rec[3:5] != (6, 4):
        fail("the limits of uid 500 were not kept: %s" % (rec,))


# ---- raw devices -----------------------------------------------------------

SECTORS = 8192
PART_START = 64
WRITE_SECTOR = PART_START + 1000
WRITE_BYTES = 65536 + 512


def pattern_sector(s):
    return struct.pack("<128I", *[s * 128 + i for i in range(128)])


def raw_case(args, tmp):
    disk = os.path.join(tmp, "raw.img")
    image = bytearray(b"".join(pattern_sector(s) for s in range(SECTORS)))
    mbr = bytearray(pattern_sector(0))
    mbr[446:510] = b"\0" * 64
    struct.pack_into("<B3sB3sII", mbr, 446, 0, b"\0\1\0", 0x83, b"\xfe\xff\xff", PART_START, SECTORS - PART_START)
    mbr[510:512] = b"\x55\xaa"
    image[0:512] = mbr
    with open(disk, "wb") as f:
        f.write(image)
    guest(args, [hdb(disk)], "root=/dev/ram0 init=/tests/raw")
    with open(disk, "rb") as f:
        after = f.read()
    expect = bytearray(image)
    start = WRITE_SECTOR * 512
    expect[start:start + WRITE_BYTES] = bytes((j * 7 + 3) & 0xFF for j in range(WRITE_BYTES))
    if after != bytes(expect):
        first = next(i for i in range(len(after)) if after[i] != expect[i])
        fail("the disk differs from what the raw writes should leave, first at byte %d (sector %d)"
             % (first, first // 512))
    print("disk_services: the disk holds exactly the raw writes")


def main():
    args = arguments(["acct", "quota", "raw", "nosys"], 32, 120).parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if os.environ.get("KEEP"):
            tmp = os.environ["KEEP"]
        if args.case == "acct":
            acct_case(args, tmp)
        elif args.case == "quota":
            quota_case(args, tmp)
        elif args.case == "raw":
            raw_case(args, tmp)
        else:
            guest(args, [], "root=/dev/ram0 init=/tests/acct nosys")


if __name__ == "__main__":
    main()
