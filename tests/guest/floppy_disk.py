#!/usr/bin/env python3
"""Boots a kernel with pattern floppies and checks them afterwards.

Makes fd0, a 1.44 MB image, and fd1, a 720 KB one (every 512-byte sector s
of drive d holds the 32-bit word 0xf1000000 | d << 16 | s, 128 times),
runs guest_test.py with both in QEMU's floppy controller (fd0 read-only
with --read-only), and then checks that the blocks the self-tests wrote
hold their pattern in the image file and that the sectors around them are
untouched (with --read-only: that nothing changed). QEMU's port trace of
the floppy controller goes to a file; unless fd0 is read-only it must hold
the FORMAT TRACK command the self-tests send for cylinder 79, side 1 of the
1.44 MB disk.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

WRITE_BLOCK = 700
WRITE_BLOCKS = 4


def make_image(path, drive, sectors):
    with open(path, "wb") as f:
        for s in range(sectors):
            f.write(struct.pack("<I", 0xF1000000 | drive << 16 | s) * 128)


def written(sector, i):
    return 0xA5000000 | (sector & 0xFFFF) << 8 | (i & 0xFF)


def check_image(path, read_only):
    bad = []
    with open(path, "rb") as f:
        data = f.read()
    for s in range(2880):
        if not read_only and 2 * WRITE_BLOCK <= s < 2 * (WRITE_BLOCK + WRITE_BLOCKS):
            want = b"".join(struct.pack("<I", written(s, i)) for i in range(128))
        else:
            want = struct.pack("<I", 0xF1000000 | s) * 128
        if data[s * 512:(s + 1) * 512] != want:
            bad.append(s)
    return bad


# FORMAT TRACK (MFM), head 1 of drive 0, 512-byte sectors, 18 of them,
# the 1.44 MB format's gap, fill byte 0xf6.
FORMAT_BYTES = [0x4D, 0x04, 0x02, 0x12, 0x6C, 0xF6]


def format_command_sent(trace_path):
    data = []
    with open(trace_path) as f:
        for line in f:
            words = line.split()
            if "fdc_ioport_write" in line and "reg" in words and words[words.index("reg") + 1] == "0x05":
                data.append(int(words[-1], 16))
    n = len(FORMAT_BYTES)
    return any(data[i:i + n] == FORMAT_BYTES for i in range(len(data) - n + 1))


def main(argv):
    i = argv.index("--")
    own, rest = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--guest-test", required=True, help="the guest test driver")
    p.add_argument("--read-only", action="store_true", help="fd0 write-protected")
    args = p.parse_args(own)
    with tempfile.TemporaryDirectory(prefix="floppy-") as tmp:
        fd0 = os.path.join(tmp, "fd0.img")
        fd1 = os.path.join(tmp, "fd1.img")
        make_image(fd0, 0, 2880)
        make_image(fd1, 1, 1440)
        ro = ",readonly=on" if args.read_only else ""
        j = rest.index("--")
        cmd = [sys.executable, args.guest_test] + rest[:j] + ["--"] + rest[j + 1:] + [
            "--drive", "if=floppy,index=0,format=raw,file=%s%s" % (fd0, ro),
            "--drive", "if=floppy,index=1,format=raw,file=%s" % fd1]
        trace = os.path.join(tmp, "fdc-trace.log")
        cmd += ["--", "-trace", "fdc_ioport_write", "-D", trace]
        rc = subprocess.run(cmd).returncode
        if rc != 0:
            return rc
        if not args.read_only and not format_command_sent(trace):
            print("floppy format check FAILED: no FORMAT TRACK %s in the controller trace"
                  % " ".join("%02x" % b for b in FORMAT_BYTES))
            return 1
        bad = check_image(fd0, args.read_only)
        if bad:
            print("floppy image check FAILED: %d sectors differ, first %s" % (len(bad), bad[:8]))
            return 1
        print("floppy image check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
