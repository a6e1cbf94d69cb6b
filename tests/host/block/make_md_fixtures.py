#!/usr/bin/env python3
"""Writes RAID member images with superblocks (format 0.90.0) laid out
word by word from the format's description, independently of the kernel's
own record, for the host tests to read:

    make_md_fixtures.py OUTDIR

member0.img .. member2.img: a three-member level-5 array (64 KB chunk,
left-symmetric layout 2), members of 1024 KB, superblock at KB 960; their
events are 10, 9 and 8. member2's checksum is spoiled.
"""
import os
import struct
import sys

MAGIC = 0xA92B4EFC
SIZE_KB = 1024
SB_KB = (SIZE_KB & ~63) - 64


def descriptor(number, major, minor, raid_disk, state):
    return struct.pack("<5I", number, major, minor, raid_disk, state) + bytes(108)


def checksum(words):
    s = 0
    for w in words:
        s += w
        s = (s & 0xFFFFFFFF) + (s >> 32)
    return s & 0xFFFFFFFF


def superblock(me, events, spoil):
    disks = [(3, 1), (3, 65), (22, 1)]
    sb = bytearray(4096)
    head = struct.pack("<16I", MAGIC, 0, 90, 0, 0, 0x0BADCAFE, 1000000000, 5,
                       SB_KB, 3, 3, 1, 0, 0x11111111, 0x22222222, 0x33333333)
    sb[0:64] = head
    struct.pack_into("<6I", sb, 128, 1000000500, 1, 3, 3, 0, 0)  # utime, state clean, counts
    struct.pack_into("<II", sb, 156, events & 0xFFFFFFFF, events >> 32)
    struct.pack_into("<II", sb, 256, 2, 64 * 1024)
    for i, (major, minor) in enumerate(disks):
        sb[512 + 128 * i:512 + 128 * (i + 1)] = descriptor(i, major, minor, i, 6)
    sb[3968:4096] = descriptor(me, disks[me][0], disks[me][1], me, 6)
    csum = checksum(struct.unpack("<1024I", bytes(sb)))
    struct.pack_into("<I", sb, 152, (csum + 1) & 0xFFFFFFFF if spoil else csum)
    return bytes(sb)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for me, events in enumerate([10, 9, 8]):
        img = bytearray(SIZE_KB * 1024)
        img[SB_KB * 1024:SB_KB * 1024 + 4096] = superblock(me, events, spoil=(me == 2))
        with open(os.path.join(out, "member%d.img" % me), "wb") as f:
            f.write(img)


if __name__ == "__main__":
    main()
