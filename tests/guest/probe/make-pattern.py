#!/usr/bin/env python3
"""Writes SIZE bytes of the probe's check pattern (xorshift32 words, little
endian, seeded with SEED) to OUT. The probe regenerates the same stream to
verify that the loader moved the kernel image and the RAM disk intact."""
import struct
import sys


def pattern(seed, size):
    x = seed & 0xFFFFFFFF
    out = bytearray()
    while len(out) < size:
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out += struct.pack("<I", x)
    return bytes(out[:size])


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: make-pattern.py SEED SIZE OUT")
    seed, size = int(sys.argv[1], 0), int(sys.argv[2], 0)
    with open(sys.argv[3], "wb") as f:
        f.write(pattern(seed, size))


if __name__ == "__main__":
    main()
