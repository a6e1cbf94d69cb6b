#!/usr/bin/env python3
"""A small CD-ROM volume writer for the tests: ISO 9660 (logical blocks of
512, 1024 or 2048 bytes), Rock Ridge attributes, names, links, device
numbers, continuation areas and relocated directories, a Joliet tree, files
of several extents, and High Sierra volumes. Written from the on-disk
format alone; it keeps the layout simple (one extent per directory, each
continuation area in a sector of its own) and lets tests damage what it
wrote through the record positions it reports.

Used as a library by the tests; "isowriter.py demo OUT" writes a sample.
"""
import struct
import sys

SECTOR = 2048


def both16(v):
    return struct.pack("<H", v) + struct.pack(">H", v)


def both32(v):
    return struct.pack("<I", v & 0xffffffff) + struct.pack(">I", v & 0xffffffff)


def iso_date7(t):
    """(year, month, day, hour, minute, second, offset in 15-minute units)."""
    y, mo, d, h, mi, s, off = t
    return bytes([y - 1900, mo, d, h, mi, s, off & 0xff])


class Node:
    """One file, directory, link, device or FIFO of the tree."""

    def __init__(self, name, kind, **kw):
        self.name = name            # the Rock Ridge and Joliet name
        self.kind = kind            # "file", "dir", "symlink", "chr", "blk", "fifo"
        self.iso_name = kw.get("iso_name")  # plain ISO name; derived when absent
        self.mode = kw.get("mode", 0o755 if kind == "dir" else 0o644)
        self.uid = kw.get("uid", 0)
        self.gid = kw.get("gid", 0)
        self.nlink = kw.get("nlink", 2 if kind == "dir" else 1)
        self.data = kw.get("data", b"")
        self.target = kw.get("target", "")
        self.rdev = kw.get("rdev", (0, 0))      # (high, low) as PN stores them
        self.date = kw.get("date", (2020, 5, 17, 12, 30, 45, 0))
        self.mtime = kw.get("mtime", (2019, 1, 2, 3, 4, 5, 0))  # TF modify
        self.hidden = kw.get("hidden", False)
        self.sections = kw.get("sections")      # sizes of a file's extents
        self.relocate = kw.get("relocate", False)  # a deep directory moved
        self.rr = kw.get("rr", True)            # give this record Rock Ridge entries
        self.no_nm = kw.get("no_nm", False)
        self.joliet_name = kw.get("joliet_name")
        # Damage for the hostile volumes: functions of the volume giving
        # raw system-use entries added to the record, or the file's data.
        self.extra_su = kw.get("extra_su")
        self.data_fn = kw.get("data_fn")
        self.children = []
        self.parent = None

    def add(self, node):
        node.parent = self
        self.children.append(node)
        return node


def rr_type_bits(kind):
    return {"file": 0o100000, "dir": 0o040000, "symlink": 0o120000, "chr": 0o020000,
            "blk": 0o060000, "fifo": 0o010000}[kind]


def sl_components(target):
    """The SL components of a link text, as (flags, bytes) pairs."""
    comps = []
    if target.startswith("/"):
        comps.append((8, b""))
        target = target[1:]
    parts = target.split("/") if target else []
    for p in parts:
        if p == ".":
            comps.append((2, b""))
        elif p == "..":
            comps.append((4, b""))
        else:
            raw = p.encode("utf-8")
            # Long components are split into continued pieces of 200 bytes.
            while len(raw) > 200:
                comps.append((1, raw[:200]))
                raw = raw[200:]
            comps.append((0, raw))
    return comps


def sl_entries(target):
    """SL entries of at most 255 bytes; entry flag 1 when continued."""
    comps = sl_components(target)
    entries = []
    cur = []
    size = 5
    for c in comps:
        clen = 2 + len(c[1])
        if size + clen > 250 and cur:
            entries.append(cur)
            cur, size = [], 5
        cur.append(c)
        size += clen
    entries.append(cur)
    out = []
    for k, comps in enumerate(entries):
        body = b"".join(bytes([f, len(t)]) + t for f, t in comps)
        flags = 1 if k + 1 < len(entries) else 0
        out.append(b"SL" + bytes([5 + len(body), 1, flags]) + body)
    return out


class Volume:
    def __init__(self, root, rock=True, joliet=False, high_sierra=False, block=SECTOR,
                 joliet_level=3, er=True, volume_id="VEMOX_TEST"):
        self.root = root
        self.rock = rock and not high_sierra
        self.joliet = joliet and not high_sierra
        self.hs = high_sierra
        self.block = block
        self.joliet_level = joliet_level
        self.er = er
        self.volume_id = volume_id
        self.record_at = {}   # (tree, path) -> byte address of the node's record
        self.damage = []      # (address, bytes) applied after writing

    # ---- names ----
    def iso_name(self, node):
        if node.iso_name is not None:
            return node.iso_name.encode("latin-1")
        n = node.name.upper()
        n = "".join(c if (c.isalnum() and c.isascii()) or c in "._" else "_" for c in n)
        if node.kind == "dir":
            return n.replace(".", "_").encode()
        if "." not in n:
            n += "."
        return (n + ";1").encode()

    def joliet_name(self, node):
        name = node.joliet_name if node.joliet_name is not None else node.name
        if node.kind != "dir":
            name += ";1"
        return name.encode("utf-16-be")

    # ---- system-use entries of a record ----
    def su_entries(self, node, role, tree):
        """role: "self" (the "." record), "parent" (".."), or "entry"."""
        if tree != "iso" or not self.rock or not node.rr:
            return []
        e = []
        if role == "self" and node is self.root:
            e.append(b"SP" + bytes([7, 1, 0xBE, 0xEF, 0]))
        mode = node.mode | rr_type_bits(node.kind)
        e.append(b"PX" + bytes([36, 1]) + both32(mode) + both32(node.nlink) + both32(node.uid) + both32(node.gid))
        if node.kind in ("chr", "blk"):
            e.append(b"PN" + bytes([20, 1]) + both32(node.rdev[0]) + both32(node.rdev[1]))
        e.append(b"TF" + bytes([5 + 14, 1, 0x06]) + iso_date7(node.mtime) + iso_date7(node.mtime))
        if role == "entry":
            if not node.no_nm:
                e.append(b"NM" + bytes([5 + len(node.name.encode("utf-8")), 1, 0]) + node.name.encode("utf-8"))
            if node.kind == "symlink":
                e.extend(sl_entries(node.target))
            if node.extra_su:
                e.extend(node.extra_su(self))
        if role == "self" and node is self.root and self.er:
            ident, desc, src = b"RRIP_1991A", b"TEST ROCK RIDGE", b"TEST WRITER"
            e.append(b"ER" + bytes([8 + len(ident) + len(desc) + len(src), 1, len(ident), len(desc), len(src), 1])
                     + ident + desc + src)
        return e

    # ---- layout ----
    def walk_dirs(self, node):
        out = [node]
        for c in node.children:
            if c.kind == "dir":
                out.extend(self.walk_dirs(c))
        return out

    def record(self, name, extent, size, flags, date, su, ce=None):
        """A directory record; entries beyond the record's room go to
        continuation areas, ce(k) giving the block of the k-th one; the
        rest is returned as a list of areas, each inside one logical block
        and ending with a CE that names the next."""
        nl = len(name)
        pad = 0 if nl % 2 else 1
        head_len = 33 + nl + pad
        room = 254 - head_len
        su_bytes = b"".join(su)
        rest = []
        if len(su_bytes) > room and ce is not None:
            def ce_entry(k, length):
                return b"CE" + bytes([28, 1]) + both32(ce(k)) + both32(0) + both32(length)

            def take(entries, limit):
                kept = b""
                while entries and len(kept) + len(entries[0]) <= limit:
                    kept += entries.pop(0)
                return kept
            left = list(su)
            kept = take(left, room - 28)
            areas = []
            while left:
                areas.append(take(left, self.block - 28))
                assert areas[-1], "an entry too long for a continuation area"
            # Each area but the last names the next one.
            for k in range(len(areas) - 1):
                areas[k] += ce_entry(len(rest) + k + 1, len(areas[k + 1]) + (28 if k + 2 < len(areas) else 0))
            su_bytes = kept + ce_entry(0, len(areas[0]))
            rest = areas
        length = head_len + len(su_bytes)
        if length % 2:
            su_bytes += b"\0"
            length += 1
        assert length <= 255, "record too long"
        if self.hs:
            date6 = iso_date7(date)[:6]
            body = (bytes([length, 0]) + both32(extent) + both32(size) + date6 + bytes([flags, 0, 0, 0])
                    + both16(1) + bytes([nl]) + name)
        else:
            body = (bytes([length, 0]) + both32(extent) + both32(size) + iso_date7(date) + bytes([flags, 0, 0])
                    + both16(1) + bytes([nl]) + name)
        body += b"\0" * pad + su_bytes
        assert len(body) == length
        return body, rest

    def build(self):
        blk = self.block
        per = SECTOR // blk   # logical blocks per sector
        trees = ["iso"] + (["joliet"] if self.joliet else [])
        dirs = self.walk_dirs(self.root)
        # Relocated directories hang below a "rr_moved" of the root in the
        # ISO tree (Rock Ridge shows them where they belong).
        self.moved = [d for d in dirs if d.relocate]
        self.rr_moved = None
        if self.moved and self.rock:
            self.rr_moved = Node("rr_moved", "dir", iso_name="RR_MOVED")
            self.rr_moved.parent = self.root
        # Two passes: sizes first with placeholder positions, then positions.
        self.pos = {}
        self.dir_sizes = {}
        for pass_no in (0, 1):
            self.out_dirs = {}
            self.ce_areas = []
            cursor = 16 + 1 + (1 if self.joliet else 0) + 1   # descriptors, then the terminator
            cursor = cursor * per
            for tree in trees:
                for d in self.tree_dirs(tree):
                    data = self.dir_bytes(d, tree)
                    self.pos[(tree, "dir", id(d))] = cursor
                    self.out_dirs[(tree, id(d))] = data
                    self.dir_sizes[(tree, id(d))] = (len(data) + SECTOR - 1) // SECTOR * SECTOR
                    cursor += (len(data) + blk - 1) // blk
                    cursor = (cursor + per - 1) // per * per
            for k in range(len(self.ce_areas)):
                self.pos[("ce", k)] = cursor
                cursor += per
            for node in self.all_files():
                sizes = node.sections or [len(node.data)]
                exts = []
                for s in sizes:
                    exts.append(cursor)
                    cursor += max(1, (s + blk - 1) // blk)
                    cursor = (cursor + per - 1) // per * per
                self.pos[("file", id(node))] = exts
            self.total_blocks = cursor
        img = bytearray(self.total_blocks * blk)
        self.write_descriptors(img)
        for tree in trees:
            for d in self.tree_dirs(tree):
                off = self.pos[(tree, "dir", id(d))] * blk
                data = self.out_dirs[(tree, id(d))]
                img[off:off + len(data)] = data
        for k, area in enumerate(self.ce_areas):
            off = self.pos[("ce", k)] * blk
            img[off:off + len(area)] = area
        for node in self.all_files():
            if node.data_fn:
                node.data = node.data_fn(self)
            off_data = 0
            sizes = node.sections or [len(node.data)]
            for s, ext in zip(sizes, self.pos[("file", id(node))]):
                img[ext * blk:ext * blk + s] = node.data[off_data:off_data + s]
                off_data += s
        for addr, b in self.damage:
            img[addr:addr + len(b)] = b
        return bytes(img)

    def tree_dirs(self, tree):
        if tree == "iso" and self.rr_moved:
            out = []
            for d in self.walk_dirs(self.root):
                if d is self.root:
                    out.append(d)
                    out.append(self.rr_moved)
                else:
                    out.append(d)
            return out
        return self.walk_dirs(self.root)

    def all_files(self):
        out = []

        def rec(n):
            for c in n.children:
                if c.kind == "file":
                    out.append(c)
                elif c.kind == "dir":
                    rec(c)
        rec(self.root)
        return out

    def file_extent(self, node, k=0):
        return self.pos.get(("file", id(node)), [0] * (k + 1))[k]

    def dir_extent(self, tree, d):
        return self.pos.get((tree, "dir", id(d)), 0)

    def dir_size(self, tree, d):
        return self.dir_sizes.get((tree, id(d)), SECTOR)

    def iso_parent(self, tree, d):
        if tree == "iso" and d.relocate and self.rr_moved:
            return self.rr_moved
        return d.parent or d

    def iso_children(self, tree, d):
        kids = list(d.children)
        if tree == "iso" and self.rr_moved:
            if d is self.root:
                kids.append(self.rr_moved)
            if d is self.rr_moved:
                kids = list(self.moved)
        return kids

    def dir_bytes(self, d, tree):
        blk = self.block
        recs = []
        dot_su = self.su_entries(d, "self", tree)
        parent = self.iso_parent(tree, d)
        dotdot_su = self.su_entries(parent, "parent", tree)
        if tree == "iso" and self.rock and d.relocate and self.rr_moved:
            # The relocated directory's ".." names its real parent.
            dotdot_su = dotdot_su + [b"PL" + bytes([12, 1]) + both32(self.dir_extent("iso", d.parent))]
        recs.append((d, self.record(b"\0", self.dir_extent(tree, d), self.dir_size(tree, d), 2, d.date, dot_su)[0]))
        recs.append((parent, self.record(b"\1", self.dir_extent(tree, parent), self.dir_size(tree, parent), 2,
                                         parent.date, dotdot_su)[0]))
        kids = self.iso_children(tree, d)
        name_of = (lambda n: self.iso_name(n)) if tree == "iso" else (lambda n: self.joliet_name(n))
        for c in sorted(kids, key=lambda n: name_of(n)):
            su = self.su_entries(c, "entry", tree)
            hidden = 1 if c.hidden else 0
            if c.kind == "dir":
                if tree == "iso" and self.rr_moved and c.relocate and d is not self.rr_moved:
                    # The place the directory belongs: a file record with CL.
                    su = su + [b"CL" + bytes([12, 1]) + both32(self.dir_extent("iso", c))]
                    recs.append((c, self.mkrec(tree, c, name_of(c), 0, 0, hidden, su)))
                    continue
                if tree == "iso" and d is self.rr_moved:
                    su = su + [b"RE" + bytes([4, 1])]
                recs.append((c, self.mkrec(tree, c, name_of(c), self.dir_extent(tree, c), self.dir_size(tree, c),
                                           2 | hidden, su)))
            elif c.kind == "file":
                exts = self.pos.get(("file", id(c)), None)
                sizes = c.sections or [len(c.data)]
                if exts is None:
                    exts = [0] * len(sizes)
                for k, (s, e) in enumerate(zip(sizes, exts)):
                    more = 0x80 if k + 1 < len(sizes) else 0
                    recs.append((c if k == 0 else None, self.mkrec(tree, c, name_of(c), e, s, more | hidden, su)))
            else:
                recs.append((c, self.mkrec(tree, c, name_of(c), 0, 0, hidden, su)))
        # Pack records into sectors: none crosses a 2048-byte boundary.
        out = bytearray()
        base = self.dir_extent(tree, d) * blk
        for node, r in recs:
            if len(out) // SECTOR != (len(out) + len(r) - 1) // SECTOR:
                out += b"\0" * (SECTOR - len(out) % SECTOR)
            if node is not None and node is not d and node is not parent:
                self.record_at[(tree, self.path(node))] = base + len(out)
            if node is d:
                self.record_at[(tree, self.path(d) + "/.")] = base + len(out)
            out += r
        return bytes(out)

    def mkrec(self, tree, node, name, extent, size, flags, su):
        base = len(self.ce_areas)
        body, rest = self.record(name, extent, size, flags, node.date, su,
                                 ce=lambda k: self.pos.get(("ce", base + k), 0))
        self.ce_areas.extend(rest)
        return body

    def path(self, node):
        parts = []
        while node is not None and node is not self.root:
            parts.append(node.name)
            node = node.parent
        return "/" + "/".join(reversed(parts))

    def write_descriptors(self, img):
        blk = self.block
        root_rec = lambda tree: self.record(b"\0", self.dir_extent(tree, self.root), self.dir_size(tree, self.root), 2,
                                            self.root.date, [])[0]
        if self.hs:
            d = bytearray(SECTOR)
            d[0:8] = both32(16)
            d[8] = 1
            d[9:14] = b"CDROM"
            d[14] = 1
            d[88:96] = both32(self.total_blocks)
            d[132:136] = both16(1)
            d[136:140] = both16(blk)
            rr = root_rec("iso")
            d[180:180 + len(rr)] = rr
            img[16 * SECTOR:17 * SECTOR] = d
            t = bytearray(SECTOR)
            t[0:8] = both32(17)
            t[8] = 255
            t[9:14] = b"CDROM"
            img[17 * SECTOR:18 * SECTOR] = t
            return
        n = 16

        def desc(kind, tree):
            d = bytearray(SECTOR)
            d[0] = kind
            d[1:6] = b"CD001"
            d[6] = 1
            d[8:40] = b"VEMOX".ljust(32)
            d[40:72] = self.volume_id.encode().ljust(32)
            d[80:88] = both32(self.total_blocks)
            if kind == 2:
                d[88:91] = bytes([0x25, 0x2F, {1: 0x40, 2: 0x43, 3: 0x45}[self.joliet_level]])
            d[120:124] = both16(1)
            d[124:128] = both16(1)
            d[128:132] = both16(blk)
            rr = root_rec(tree)
            d[156:156 + len(rr)] = rr
            d[881] = 1
            return d
        img[n * SECTOR:(n + 1) * SECTOR] = desc(1, "iso")
        n += 1
        if self.joliet:
            img[n * SECTOR:(n + 1) * SECTOR] = desc(2, "joliet")
            n += 1
        t = bytearray(SECTOR)
        t[0] = 255
        t[1:6] = b"CD001"
        t[6] = 1
        img[n * SECTOR:(n + 1) * SECTOR] = t


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "demo":
        root = Node("", "dir")
        root.add(Node("hello.txt", "file", data=b"hello\n"))
        root.add(Node("link", "symlink", target="hello.txt"))
        with open(sys.argv[2], "wb") as f:
            f.write(Volume(root, joliet=True).build())
    else:
        print(__doc__)
        sys.exit(2)
