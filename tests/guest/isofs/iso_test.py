#!/usr/bin/env python3
"""CD-ROM file-system guest tests. Volumes are written on the host by our
own writer (tools/iso/isowriter.py) and given to the guest as IDE disks;
the checker (iso-check) mounts them with various options and compares its
listing (names, types, modes, links, owners, sizes, device numbers, times,
the CRC of every file's data and link's text) with the one computed here
from the tree the writer was given.

  iso_test.py --case NAME --build DIR --loader LOADER --checker ISO_CHECK [--image kernel-smp]

Cases: "volume" (Rock Ridge and Joliet, one whole disk), "others" (High
Sierra and volumes that must be refused, partitions of a second disk),
"damaged" (hostile volumes: the mount succeeds or fails, nothing crashes).
"""
import calendar
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "iso"))
sys.path.insert(0, os.path.join(HERE, ".."))
import isowriter as iw  # noqa: E402
from disk_judge import checker_arguments  # noqa: E402

GUEST_DRIVER = os.path.join(HERE, "..", "guest_test.py")
RUN_QEMU = os.path.join(HERE, "..", "..", "..", "tools", "run-qemu")
HDA, HDB, HDC = 0x300, 0x340, 0x1600


def pattern(tag, n):
    return bytes(((k * 31 + tag * 7 + (k >> 9)) & 0xff) for k in range(n))


def iso_time(t):
    y, mo, d, h, mi, s, off = t
    if y < 1970:
        return 0
    v = calendar.timegm((y, mo, d, h, mi, s))
    if -52 <= off <= 52:
        v -= off * 900
    return v


# ---------------------------------------------------------------------------
# The main tree: every kind of entry, names for each mapping, a file of
# three extents, a deep directory that Rock Ridge relocates, and a link
# whose text needs a continuation area.

def main_tree():
    N = iw.Node
    root = N("", "dir", mode=0o755, nlink=5, date=(2021, 3, 4, 5, 6, 7, 0))
    root.add(N("README.TXT", "file", iso_name="README.TXT;1", joliet_name="README.TXT", data=b"read me\n",
               mode=0o644, uid=1000, gid=100, date=(2020, 1, 1, 0, 0, 0, 8)))
    root.add(N("foo.", "file", iso_name="FOO.;1", data=b"foo", joliet_name="foo.", date=(1999, 12, 31, 23, 59, 59, -4)))
    root.add(N("runme", "file", iso_name="RUNME;1", data=b"#!/bin/sh\n", mode=0o4755, uid=0, gid=0))
    root.add(N("big.bin", "file", iso_name="BIG.BIN;1", data=pattern(1, 200000), mode=0o600, uid=7, gid=8))
    root.add(N("multi.bin", "file", iso_name="MULTI.BIN;1", data=pattern(2, 4096 + 6144 + 1000),
               sections=[4096, 6144, 1000], mode=0o644))
    root.add(N("Mixed_Case-name.with.dots", "file", iso_name="MIXED_CA.WIT;1", data=b"x" * 3000))
    root.add(N("caf\u00e9-\u20ac.txt", "file", iso_name="CAFE.TXT;1", data=b"unicode\n"))
    root.add(N("hidden.txt", "file", iso_name="HIDDEN.TXT;1", data=b"secret\n", hidden=True))
    root.add(N("old.date", "file", iso_name="OLD.DAT;1", data=b"old", date=(1960, 6, 1, 0, 0, 0, 0),
               mtime=(1960, 6, 1, 0, 0, 0, 0)))
    root.add(N("new.date", "file", iso_name="NEW.DAT;1", data=b"new", date=(2030, 6, 1, 0, 0, 0, 60),
               mtime=(2030, 6, 1, 0, 0, 0, 0)))
    root.add(N("link", "symlink", iso_name="LINK.;1", target="README.TXT", mode=0o777))
    root.add(N("abs", "symlink", iso_name="ABS.;1", target="/usr/lib/../bin/./x", mode=0o777))
    root.add(N("longlink", "symlink", iso_name="LONGLINK.;1", mode=0o777,
               target="/" + "/".join(("component-%02d-" % k) + "y" * 40 for k in range(14))))
    root.add(N("null", "chr", iso_name="NULL.;1", rdev=(0, 0x0103), mode=0o666))
    root.add(N("hda1", "blk", iso_name="HDA1.;1", rdev=(3, 1), mode=0o660, gid=6))
    root.add(N("fifo", "fifo", iso_name="FIFO.;1", mode=0o600))
    d = root.add(N("dir", "dir", iso_name="DIR", mode=0o750, uid=3, gid=4, nlink=3))
    for k in range(70):
        d.add(N("entry-number-%03d.txt" % k, "file", iso_name="ENTRY%03d.TXT;1" % k, data=b"%d\n" % k))
    sub = d.add(N("sub", "dir", iso_name="SUB"))
    sub.add(N("inner", "file", iso_name="INNER.;1", data=pattern(3, 5000)))
    # Deeper than eight levels: relocated by Rock Ridge.
    cur = root
    for k, name in enumerate("abcdefghij"):
        cur = cur.add(N(name, "dir", iso_name=name.upper(), relocate=(k == 8)))
    cur.add(N("deep.txt", "file", iso_name="DEEP.TXT;1", data=b"deep down\n"))
    return root


def latin1_or_q(name):
    return bytes(ord(c) if ord(c) < 256 and ord(c) else ord("?") for c in name)


def translate(iso_name):
    """The listing name of mapping n."""
    out = bytearray()
    n = len(iso_name)
    for i in range(n):
        c = iso_name[i]
        if c == 0:
            break
        if 65 <= c <= 90:
            c |= 0x20
        if c == ord(".") and i == n - 3 and iso_name[i + 1:i + 3] == b";1":
            break
        if c == ord(";") and i == n - 2 and iso_name[i + 1] == ord("1"):
            break
        if c == ord(";"):
            c = ord(".")
        out.append(c)
    return bytes(out)


def joliet_listing_name(node, utf8):
    name = node.joliet_name if node.joliet_name is not None else node.name
    b = name.encode("utf-8") if utf8 else latin1_or_q(name)
    while len(b) >= 2 and b.endswith(b"."):
        b = b[:-1]
    return b


def expected(vol, view, opts):
    """The listing lines the guest must print for a view of the volume:
    "rock", "joliet" (with utf8 or not) or "plain" (with a mapping)."""
    lines = []
    uid_o, gid_o = opts.get("uid", 0), opts.get("gid", 0)
    fmode = opts.get("mode", 0o555)
    unhide = opts.get("unhide", False)
    mapping = opts.get("map", "n")

    def line(path, kind, perm, nlink, uid, gid, size, rdev, mtime, crc):
        lines.append(b"%s %s %o %d %d %d %d %x %d %08x" % (path, kind.encode(), perm, nlink, uid, gid, size, rdev,
                                                          mtime, crc))

    def file_size(n):
        return sum(n.sections) if n.sections else len(n.data)

    def rec_mode(name_bytes, is_dir):
        if is_dir:
            return 0o555
        k = 0
        while k < len(name_bytes) and name_bytes[k:k + 1] not in (b".", b";"):
            k += 1
        m = fmode & 0o777
        if k == len(name_bytes) or name_bytes[k:k + 1] == b";":
            m |= 0o111
        return m

    def walk(d, path, tree):
        for c in vol.iso_children(tree, d):
            if c.hidden and not unhide:
                continue
            if view == "rock":
                if d is vol.rr_moved:
                    continue  # relocated: shown where it belongs
                name = c.name.encode("utf-8")
                kind = {"file": "f", "dir": "d", "symlink": "l", "chr": "c", "blk": "b", "fifo": "p"}[c.kind]
                size = {"file": file_size(c), "dir": vol.dir_size("iso", c),
                        "symlink": len(c.target.encode("utf-8"))}.get(c.kind, 0)
                rdev = 0
                if c.kind in ("chr", "blk"):
                    hi, lo = c.rdev
                    rdev = lo if hi == 0 and lo >= 256 else (hi << 8 | lo)
                crc = zlib.crc32(c.data) if c.kind == "file" else 0
                if c.kind == "symlink":
                    crc = zlib.crc32(c.target.encode("utf-8")[:1023])
                p = path + b"/" + name
                line(p, kind, c.mode, c.nlink, uid_o or c.uid, gid_o or c.gid, size, rdev, iso_time(c.mtime), crc)
                if c.kind == "dir":
                    walk(c, p, tree)
                continue
            if view == "joliet":
                name = joliet_listing_name(c, opts.get("utf8", False))
                raw = vol.joliet_name(c)
            else:
                raw = vol.iso_name(c)
                name = translate(raw) if mapping == "n" else raw
            is_dir = c.kind == "dir" and not (tree == "iso" and c.relocate and vol.rr_moved and d is not vol.rr_moved)
            kind = "d" if is_dir else "f"
            size = vol.dir_size(tree, c) if is_dir else (file_size(c) if c.kind == "file" else 0)
            crc = zlib.crc32(c.data) if c.kind == "file" else 0
            p = path + b"/" + name
            line(p, kind, rec_mode(raw, is_dir), 1, uid_o, gid_o, size, 0, iso_time(c.date), crc)
            if is_dir:
                walk(c, p, tree)

    walk(vol.root, b"", "joliet" if view == "joliet" else "iso")
    return lines


# ---------------------------------------------------------------------------

def script_walk(vol, dev, options, view, opts):
    out = [b"mount %s %s" % (dev, options.encode()), b"walk"]
    out += [b"= " + l for l in expected(vol, view, opts)]
    out += [b"end"]
    return out


def volume_case(tmp, args):
    root = main_tree()
    vol = iw.Volume(root, rock=True, joliet=True)
    img = vol.build()
    path = os.path.join(tmp, "volume.iso")
    with open(path, "wb") as f:
        f.write(img)
    dev = b"/dev/hdb"
    s = [b"mknod /dev/hdb 0x%x" % HDB]
    s += script_walk(vol, dev, "-", "rock", {})
    s += [b"statfs %d 2048" % vol.total_blocks]
    s += [b"exists /mnt/runme", b"absent /mnt/RUNME", b"absent /mnt/hidden.txt", b"umount"]
    s += script_walk(vol, dev, "unhide,uid=5,gid=7", "rock", {"unhide": True, "uid": 5, "gid": 7}) + [b"umount"]
    s += script_walk(vol, dev, "norock", "joliet", {})
    # Joliet lookups ignore case and trailing dots.
    s += [b"exists /mnt/readme.txt...", b"exists /mnt/FOO", b"umount"]
    s += script_walk(vol, dev, "norock,utf8", "joliet", {"utf8": True}) + [b"umount"]
    s += script_walk(vol, dev, "norock,nojoliet", "plain", {})
    s += [b"exists /mnt/foo", b"exists /mnt/foo.", b"absent /mnt/README.TXT", b"umount"]
    s += script_walk(vol, dev, "norock,nojoliet,check=r,mode=0444,block=512", "plain", {"mode": 0o444})
    s += [b"exists /mnt/README.TXT", b"exists /mnt/Readme.Txt", b"umount"]
    s += script_walk(vol, dev, "norock,nojoliet,map=o,block=1024", "plain", {"map": "o"})
    s += [b"exists /mnt/README.TXT;1", b"absent /mnt/readme.txt", b"umount"]
    s += script_walk(vol, dev, "nojoliet,map=acorn,block=2048", "rock", {}) + [b"umount"]
    for bad in ("map=x", "block=4096", "mode=12z", "iocharset=", "check=q", "iocharset=nosuchset"):
        s += [b"mountfail /dev/hdb " + bad.encode()]
    # An unknown option ends the parse: what follows it is not read.
    s += [b"mount /dev/hdb norock,nojoliet,whatever,map=x", b"exists /mnt/readme.txt", b"umount"]
    return s, ["--hdb", path], []


def partitioned_disk(path, volumes):
    """A disk whose primary partitions hold the volumes, each from a 1 MB
    boundary."""
    starts = []
    lba = 2048
    for v in volumes:
        starts.append(lba)
        lba += (len(v) + 511) // 512
        lba = (lba + 2047) // 2048 * 2048
    disk = bytearray(lba * 512 + 2048 * 512)
    mbr = bytearray(512)
    for k, (v, st) in enumerate(zip(volumes, starts)):
        sectors = (len(v) + 511) // 512
        entry = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x83, b"\0\0\0", st, sectors)
        mbr[446 + 16 * k:446 + 16 * (k + 1)] = entry
        disk[st * 512:st * 512 + len(v)] = v
    mbr[510:512] = b"\x55\xaa"
    disk[0:512] = mbr
    with open(path, "wb") as f:
        f.write(disk)


def others_case(tmp, args):
    N = iw.Node
    s = []
    # High Sierra.
    root = N("", "dir")
    root.add(N("a", "file", iso_name="HS.TXT;1", data=b"high sierra\n", date=(1988, 2, 3, 4, 5, 6, 0)))
    d = root.add(N("d", "dir", iso_name="SUBDIR"))
    d.add(N("b", "file", iso_name="B.DAT;1", data=pattern(5, 7000)))
    hs = iw.Volume(root, high_sierra=True)
    hs_img = hs.build()
    # A volume of 512-byte logical blocks, Rock Ridge.
    root2 = main_tree()
    small = iw.Volume(root2, rock=True, block=512)
    small_img = small.build()
    # No descriptor at all.
    blank = bytes(128 * 2048)
    # A logical block size this system does not know.
    root3 = N("", "dir")
    root3.add(N("x", "file", iso_name="X.;1", data=b"x"))
    odd = iw.Volume(root3, rock=False)
    odd_img = bytearray(odd.build())
    odd_img[16 * 2048 + 128:16 * 2048 + 132] = iw.both16(4096)
    path = os.path.join(tmp, "others.img")
    partitioned_disk(path, [hs_img, small_img, blank, bytes(odd_img)])
    s += [b"mknod /dev/hda1 0x301", b"mknod /dev/hda2 0x302", b"mknod /dev/hda3 0x303", b"mknod /dev/hda4 0x304"]
    s += script_walk(hs, b"/dev/hda1", "-", "plain", {}) + [b"statfs %d 2048" % hs.total_blocks, b"umount"]
    s += script_walk(small, b"/dev/hda2", "-", "rock", {}) + [b"statfs %d 512" % small.total_blocks, b"umount"]
    s += script_walk(small, b"/dev/hda2", "norock", "plain", {}) + [b"umount"]
    s += [b"mountfail /dev/hda3 -", b"mountfail /dev/hda4 -"]
    expects = [r"Unable to identify CD-ROM format\.", r"Bad logical zone size 4096"]
    return s, ["--hda", path], expects


def damaged_case(tmp, args):
    """Volumes a hostile disc could present. Each must mount and list, or
    be refused, without hurting the kernel."""
    N = iw.Node
    both32 = iw.both32
    root = N("", "dir")
    plain = root.add(N("ok", "file", iso_name="OK.;1", data=b"fine\n"))
    fake = root.add(N("fake", "file", iso_name="FAKE.;1", data=b""))
    loop = root.add(N("loop", "file", iso_name="LOOP.;1", data=b""))
    # A record that stands for itself: size 1, a name of one byte.
    fake.data_fn = lambda v: bytes([34, 0]) + both32(0) + both32(1) + bytes(7) + bytes([0, 0, 0]) + iw.both16(1) + b"\x01Z"
    # A continuation area whose own CE names itself.
    loop.data_fn = lambda v: b"CE" + bytes([28, 1]) + both32(v.file_extent(loop)) + both32(0) + both32(28)
    root.add(N("self-ce", "file", iso_name="SELFCE.;1", data=b"x",
               extra_su=lambda v: [b"CE" + bytes([28, 1]) + both32(v.file_extent(loop)) + both32(0) + both32(28)]))
    root.add(N("far-ce", "file", iso_name="FARCE.;1", data=b"x",
               extra_su=lambda v: [b"CE" + bytes([28, 1]) + both32(v.file_extent(plain)) + both32(2040)
                                   + both32(100)]))
    # A link whose size is taken from a tiny record after its text.
    root.add(N("overflow", "symlink", iso_name="OVER.;1", target="/" + "z" * 200,
               extra_su=lambda v: [b"CL" + bytes([12, 1]) + both32(v.file_extent(fake))]))
    root.add(N("bad-sl", "symlink", iso_name="BADSL.;1", target="abc",
               extra_su=lambda v: [b"SL" + bytes([9, 1, 0, 0, 200, 65, 66])]))
    root.add(N("short-px", "file", iso_name="SHORTPX.;1", data=b"p", extra_su=lambda v: [b"PX" + bytes([8, 1]) + bytes(4)]))
    root.add(N("bad-len", "file", iso_name="BADLEN.;1", data=b"q", extra_su=lambda v: [b"NM" + bytes([250, 1, 0]) + b"n"]))
    root.add(N("tf", "file", iso_name="TF.;1", data=b"t", extra_su=lambda v: [b"TF" + bytes([6, 1, 0xff, 0])]))
    d = root.add(N("d", "dir", iso_name="D"))
    d.add(N("inner", "file", iso_name="INNER.;1", data=b"in"))
    # A relocation pointing at the directory that holds it.
    root.add(N("cl-loop", "file", iso_name="CLLOOP.;1", data=b"",
               extra_su=lambda v: [b"CL" + bytes([12, 1]) + both32(v.dir_extent("iso", v.root))]))
    vol = iw.Volume(root, rock=True, joliet=True)
    img = bytearray(vol.build())
    # A record whose name runs past its end, in the subdirectory.
    at = vol.record_at[("iso", "/d/inner")]
    img[at + 32] = 200
    # A directory claiming 4 GB.
    at = vol.record_at[("iso", "/d")]
    img[at + 10:at + 18] = both32(0xFFFFF000)
    # A file of 120 sections, each the same extent.
    root2 = N("", "dir")
    many = root2.add(N("many", "file", iso_name="MANY.;1", data=pattern(6, 120 * 2048), sections=[2048] * 120))
    vol2 = iw.Volume(root2, rock=False)
    img2 = vol2.build()
    # A root beyond 4 GB.
    root3 = N("", "dir")
    vol3 = iw.Volume(root3, rock=False)
    img3 = bytearray(vol3.build())
    img3[16 * 2048 + 156 + 2:16 * 2048 + 156 + 10] = both32(0x200000)
    # A Joliet tree whose names are damaged (an odd length, no terminator).
    root4 = main_tree()
    vol4 = iw.Volume(root4, rock=False, joliet=True)
    img4 = bytearray(vol4.build())
    at = vol4.record_at[("joliet", "/README.TXT")]
    img4[at + 32] += 1
    path = os.path.join(tmp, "damaged.img")
    partitioned_disk(path, [bytes(img), img2, bytes(img3), bytes(img4)])
    s = [b"mknod /dev/hda1 0x301", b"mknod /dev/hda2 0x302", b"mknod /dev/hda3 0x303", b"mknod /dev/hda4 0x304"]
    s += [b"mount /dev/hda1 -", b"walkany", b"exists /mnt/ok", b"umount"]
    s += [b"mount /dev/hda1 norock", b"walkany", b"umount"]
    s += [b"mount /dev/hda2 -", b"walkany", b"exists /mnt/many.", b"umount"]
    s += [b"mountfail /dev/hda3 -"]
    s += [b"mount /dev/hda4 -", b"walkany", b"umount"]
    return s, ["--hda", path], [r"lies beyond 4 GB"]


CASES = {"volume": volume_case, "others": others_case, "damaged": damaged_case}


def make_root(tmp, checker, script):
    root = os.path.join(tmp, "root")
    for d in ("/sbin", "/etc", "/mnt", "/dev"):
        os.makedirs(root + d, exist_ok=True)
    shutil.copy(checker, root + "/sbin/iso-check")
    os.chmod(root + "/sbin/iso-check", 0o755)
    with open(root + "/etc/iso-script", "wb") as f:
        f.write(b"\n".join(script) + b"\n")
    img = os.path.join(tmp, "root.img")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-I", "128", "-b", "1024", "-N", "64", "-m", "0",
                    "-O", "none,filetype,sparse_super", "-d", root, img, "2048k"], check=True)
    with open(img + "-nodes", "w") as f:
        f.write("cd /dev\nmknod console c 5 1\nsif /dev/console mode 020600\n")
    subprocess.run(["debugfs", "-w", "-f", img + "-nodes", img], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return img


def main():
    p = checker_arguments("kernel-smp")
    p.add_argument("--case", required=True, choices=sorted(CASES))
    p.add_argument("--keep", help="also write the disk images here")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="vemox-iso-") as tmp:
        script, disks, expects = CASES[args.case](tmp, args)
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for k in range(1, len(disks), 2):
                shutil.copy(disks[k], args.keep)
            with open(os.path.join(args.keep, "script"), "wb") as f:
                f.write(b"\n".join(script) + b"\n")
        initrd = make_root(tmp, args.checker, script)
        judge = ["--verdict"]
        for e in expects:
            judge += ["--expect", e]
        cmd = [sys.executable, GUEST_DRIVER, "--timeout", "90", "--run-qemu", RUN_QEMU] + judge + [
            "--", "--build", args.build, "--loader", args.loader, os.path.join(args.build, args.image),
            "-m", "64", "--smp", "1", "--initrd", initrd,
            "--append", "ramdisk_size=2048 root=/dev/ram0 init=/sbin/iso-check /etc/iso-script"] + disks
        sys.exit(subprocess.run(cmd).returncode)


if __name__ == "__main__":
    main()
