#!/usr/bin/env python3
"""Writes the gzip streams the inflater tests read: NAME.gz and, for streams
that must decode, NAME.out with the bytes Python's zlib decodes from them
(the oracle). Streams come from the gzip program, from zlib, and from a small
deflate writer here for the cases neither produces (exact distances, invalid
codes, bad code-length tables).

usage: make_gzip_fixtures.py OUTDIR"""
import os
import random
import struct
import subprocess
import sys
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(1952)


def write(name, gz, expect_ok, data=None):
    with open(os.path.join(out, name + ".gz"), "wb") as f:
        f.write(gz)
    if expect_ok:
        if data is None:
            data = zlib.decompress(gz, 31)
        with open(os.path.join(out, name + ".out"), "wb") as f:
            f.write(data)


def header(flags=0, magic=b"\x1f\x8b", method=8, extra=b"", name=b"", comment=b""):
    h = magic + bytes([method, flags]) + struct.pack("<I", 0x5c000000) + b"\x00\x03"
    if flags & 0x04:
        h += struct.pack("<H", len(extra)) + extra
    if flags & 0x08:
        h += name + b"\0"
    if flags & 0x10:
        h += comment + b"\0"
    return h


def trailer(data):
    return struct.pack("<II", zlib.crc32(data), len(data) & 0xffffffff)


def raw_deflate(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush()


def member(data, **kw):
    return header(**kw) + raw_deflate(data) + trailer(data)


def text(n):
    words = [b"block", b"sector", b"inode", b"window", b"kernel", b"disk", b"the", b"of",
             b"partition", b"buffer", b"cache", b"\n", b"ramdisk", b"image"]
    s = bytearray()
    while len(s) < n:
        s += rng.choice(words) + b" "
    return bytes(s[:n])


class Bits:
    """LSB-first bit writer, as deflate packs its fields."""

    def __init__(self):
        self.acc, self.n, self.out = 0, 0, bytearray()

    def put(self, v, n):
        self.acc |= v << self.n
        self.n += n
        while self.n >= 8:
            self.out.append(self.acc & 0xff)
            self.acc >>= 8
            self.n -= 8

    def code(self, c, n):  # Huffman codes go most significant bit first
        self.put(int(format(c, "0%db" % n)[::-1], 2) if n else 0, n)

    def done(self):
        if self.n:
            self.out.append(self.acc & 0xff)
        return bytes(self.out)


LBASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99,
         115, 131, 163, 195, 227, 258]
LEXT = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DBASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025,
         1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577]
DEXT = [0, 0, 0, 0] + [i // 2 for i in range(2, 28)]


def fixed_lit(b, sym):
    if sym < 144:
        b.code(0x30 + sym, 8)
    elif sym < 256:
        b.code(0x190 + sym - 144, 9)
    elif sym < 280:
        b.code(sym - 256, 7)
    else:
        b.code(0xc0 + sym - 280, 8)


def length_sym(n):
    i = max(i for i in range(29) if LBASE[i] <= n)
    if n == 258:
        i = 28
    return i, n - LBASE[i]


def dist_sym(d):
    i = max(i for i in range(30) if DBASE[i] <= d)
    return i, d - DBASE[i]


def fixed_block(items, final=True, b=None):
    """items: ('lit', byte) | ('match', len, dist) | ('rawlen', sym) | ('rawdist', len, dsym)"""
    b = b or Bits()
    b.put(1 if final else 0, 1)
    b.put(1, 2)
    for it in items:
        if it[0] == "lit":
            fixed_lit(b, it[1])
        elif it[0] == "match":
            s, e = length_sym(it[1])
            fixed_lit(b, 257 + s)
            b.put(e, LEXT[s])
            s, e = dist_sym(it[2])
            b.code(s, 5)
            b.put(e, DEXT[s])
        elif it[0] == "rawlen":
            fixed_lit(b, it[1])
        elif it[0] == "rawdist":
            s, e = length_sym(it[1])
            fixed_lit(b, 257 + s)
            b.put(e, LEXT[s])
            b.code(it[2], 5)
    fixed_lit(b, 256)
    return b


def dynamic_block(lit_lens, dist_lens, emit=None, cl_lens=None, hlit=None, hdist=None):
    """A dynamic block header. The code-length code gives symbols 0..15 five
    bits and 16, 17, 18 two, three and three bits (a complete code). emit,
    when given, is the list of code-length symbols (sym, extra value) to send
    instead of the plain lengths; then the block's data is just the end code,
    written with the literal code when it is usable."""
    order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
    cl = cl_lens or ([5] * 16 + [2, 3, 3])
    b = Bits()
    b.put(1, 1)
    b.put(2, 2)
    b.put((hlit if hlit is not None else len(lit_lens)) - 257, 5)
    b.put((hdist if hdist is not None else len(dist_lens)) - 1, 5)
    b.put(19 - 4, 4)
    for s in order:
        b.put(cl[s], 3)
    codes = canonical(cl)
    if emit is None:
        emit = [(l, 0) for l in lit_lens + dist_lens]
    for sym, ev in emit:
        b.code(codes[sym], cl[sym])
        if sym == 16:
            b.put(ev, 2)
        elif sym == 17:
            b.put(ev, 3)
        elif sym == 18:
            b.put(ev, 7)
    return b


def canonical(lens):
    count = [0] * 16
    for l in lens:
        count[l] += 1
    count[0] = 0
    code, nxt = 0, [0] * 16
    for bits in range(1, 16):
        code = (code + count[bits - 1]) << 1
        nxt[bits] = code
    codes = []
    for l in lens:
        codes.append(nxt[l] if l else 0)
        if l:
            nxt[l] += 1
    return codes


def wrap(raw, data, **kw):
    return header(**kw) + raw + trailer(data)


def must_fail(raw):
    try:
        zlib.decompress(raw, -15)
    except zlib.error:
        return
    raise SystemExit("zlib accepted a stream meant to be invalid")


# --- Streams made by the gzip program (-n: no name; -9: FNAME set).
plain = text(150000)
src = os.path.join(out, "gzip-input")
with open(src, "wb") as f:
    f.write(plain)
for name, opts in (("gzip-n", ["-n", "-6"]), ("gzip-9-name", ["-9"]), ("gzip-1", ["-n", "-1"])):
    gz = subprocess.run(["gzip", "-c"] + opts + [src], check=True, stdout=subprocess.PIPE).stdout
    assert zlib.decompress(gz, 31) == plain
    write(name, gz, True)
os.remove(src)

# --- zlib: stored, fixed and dynamic blocks; window wrap; special inputs.
noise = bytes(rng.getrandbits(8) for _ in range(70000))
write("stored", header() + raw_deflate(noise[:40000], level=0) + trailer(noise[:40000]), True)
write("fixed", header() + raw_deflate(plain[:60000], strategy=zlib.Z_FIXED) + trailer(plain[:60000]), True)
write("dynamic", member(plain), True)
write("empty", member(b""), True)
run = b"a" * 100000 + b"b" * 3 + b"a" * 70000
write("long-runs", member(run), True)
# Repeats 20000 bytes back across the 32 KB window, incompressible otherwise.
wrapdata = noise[:30000] + noise[:30000] + noise[30000:70000] + noise[30000:50000]
write("window-wrap", member(wrapdata), True)
# Many small blocks: a sync flush after every 1000 bytes.
c = zlib.compressobj(6, zlib.DEFLATED, -15)
raw = b""
for i in range(0, 50000, 1000):
    raw += c.compress(plain[i:i + 1000]) + c.flush(zlib.Z_FULL_FLUSH)
raw += c.flush()
write("many-blocks", header() + raw + trailer(plain[:50000]), True)

# --- Hand-written fixed blocks.
first = bytes(rng.getrandbits(8) for _ in range(32768))
items = [("lit", x) for x in first] + [("match", 258, 32768)] * 3 + [("match", 3, 1)]
data = first + first[:258] + first[258:516] + first[516:774] + first[773:774] * 3
raw = fixed_block(items).done()
assert zlib.decompress(raw, -15) == data
write("distance-32768", wrap(raw, data), True)

raw = fixed_block([("lit", 0x61), ("match", 3, 2)]).done()
must_fail(raw)
write("distance-too-far", wrap(raw, b"aaaa"), False)
raw = fixed_block([("lit", 0x61), ("lit", 0x62), ("rawdist", 3, 30)]).done()
write("distance-code-30", wrap(raw, b"ababa"), False)
raw = fixed_block([("lit", 0x61), ("rawlen", 286)]).done()
write("length-code-286", wrap(raw, b"a"), False)
raw = Bits()
raw.put(1, 1)
raw.put(3, 2)
write("block-type-3", wrap(raw.done() + b"\0" * 4, b""), False)
# A stored block whose length check does not match.
raw = bytes([1, 5, 0, 0xfa, 0xfe]) + b"hello"
must_fail(raw)
write("stored-bad-length", wrap(raw, b"hello"), False)
# A fixed block that never ends: the literals run out of input.
b = Bits()
b.put(1, 1)
b.put(1, 2)
for x in b"unterminated":
    fixed_lit(b, x)
write("no-end-code", header() + b.done(), False)

# --- Hand-written dynamic block headers.
lit = [0] * 286
for s in (0x61, 0x62, 0x63, 256):
    lit[s] = 2
dist = [1, 1]
raw = dynamic_block(lit, dist)
for s in (0x61, 0x62, 0x63):
    raw.code(canonical(lit)[s], 2)
raw.code(canonical(lit)[256], 2)
raw = raw.done()
assert zlib.decompress(raw, -15) == b"abc"
write("dynamic-handmade", wrap(raw, b"abc"), True)

lit_inc = list(lit)
lit_inc[0x63] = 0  # three codes of two bits: a quarter of the code space unused
write("incomplete-literal", wrap(dynamic_block(lit_inc, dist).done() + b"\0" * 8, b""), False)
write("incomplete-distance", wrap(dynamic_block(lit, [1]).done() + b"\0" * 8, b""), False)
lit_over = list(lit)
lit_over[0x64] = 2  # five codes of two bits
write("oversubscribed-literal", wrap(dynamic_block(lit_over, dist).done() + b"\0" * 8, b""), False)
write("hlit-287", wrap(dynamic_block(lit + [0], dist).done() + b"\0" * 8, b""), False)
write("hdist-31", wrap(dynamic_block(lit, dist + [0] * 29, hdist=31).done() + b"\0" * 8, b""), False)
# Code 18 repeating 138 zeros where fewer than 138 lengths are left.
emit = [(2, 0)] * 3 + [(18, 127)] * 3
write("repeat-past-count", wrap(dynamic_block(lit, dist, emit=emit).done() + b"\0" * 8, b""), False)
# Code 16 (repeat the previous length) as the very first length.
write("repeat-without-previous",
      wrap(dynamic_block(lit, dist, emit=[(16, 0)]).done() + b"\0" * 8, b""), False)
# A code-length code that is over-subscribed.
write("oversubscribed-code-lengths",
      wrap(dynamic_block(lit, dist, cl_lens=[1] * 16 + [2, 3, 3]).done() + b"\0" * 8, b""), False)

# --- Header fields and flags.
small = plain[:5000]
write("flag-text", member(small, flags=0x01), True)
write("flag-extra", member(small, flags=0x04, extra=b"AB\x02\x00\x00\x07"), True)
write("flag-name", member(small, flags=0x08, name=b"root.img"), True)
write("flag-comment", member(small, flags=0x10, comment=b"initial RAM disk"), True)
write("flag-all", member(small, flags=0x1d, extra=b"\0" * 300, name=b"n", comment=b"c"), True)
# zlib knows only 0x8b as the second magic byte: the oracle is the data.
write("magic-9e", member(small, magic=b"\x1f\x9e"), True, small)
write("flag-hcrc", member(small, flags=0x02), False)
write("flag-encrypted", member(small, flags=0x20), False)
write("flag-bit6", member(small, flags=0x40), False)
write("flag-bit7", member(small, flags=0x80), False)
write("bad-magic", b"\x1f\x8c" + member(small)[2:], False)
write("bad-method", member(small, method=7), False)

good = member(small)
bad = bytearray(good)
bad[-8] ^= 1
write("bad-crc", bytes(bad), False)
bad = bytearray(good)
bad[-1] ^= 0x80
write("bad-length", bytes(bad), False)
write("truncated-data", good[: len(good) // 2], False)
write("truncated-trailer", good[:-3], False)
write("truncated-name", header(flags=0x08, name=b"no-terminator")[:-1], False)
write("truncated-header", good[:6], False)
