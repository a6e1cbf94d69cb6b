#!/usr/bin/env python3
"""User suites in the guest: boots a kernel with the root image as its
initial RAM disk and the word "tests", so that the first program runs every
program of /etc/tests and restarts the machine. Passes when QEMU exits by
itself after the closing line "N passed, 0 failed" of the first program,
every suite reported no failure, no oops or panic was printed, and every
"stat: PATH field=value ..." line agrees with what debugfs says of the same
inode of the image.

    user_suites.py --image ROOT.IMG [--timeout S] --run-qemu RUN-QEMU -- RUN-QEMU-ARGUMENTS...
"""
import argparse
import re
import subprocess
import sys

from qemu_session import FATAL, VERDICT, run_to_exit
from scratch import finish

STAT = re.compile(r"^stat: (\S+) (.*)$")


def debugfs_stat(image, path):
    """The inode fields debugfs reports for path, by the names the suite
    prints."""
    r = subprocess.run(["debugfs", "-R", "stat " + path, image], capture_output=True, text=True, timeout=60)
    text = r.stdout
    fields = {}
    m = re.search(r"Inode: (\d+)\s+Type: ([\w ]+?)\s+Mode:\s+(\d+)", text)
    if not m:
        return None
    fields["ino"] = int(m.group(1))
    kind = {"regular": 0o100000, "directory": 0o040000, "character special": 0o020000, "block special": 0o060000,
            "FIFO": 0o010000, "symlink": 0o120000}.get(m.group(2), 0)
    fields["mode"] = kind | int(m.group(3), 8)
    m = re.search(r"User:\s+(\d+)\s+Group:\s+(\d+)", text)
    fields["uid"], fields["gid"] = int(m.group(1)), int(m.group(2))
    m = re.search(r"Links: (\d+)\s+Blockcount: (\d+)", text)
    fields["nlink"], fields["blocks"] = int(m.group(1)), int(m.group(2))
    m = re.search(r"Size: (\d+)", text)
    fields["size"] = int(m.group(1))
    m = re.search(r"mtime: (0x[0-9a-f]+)", text)
    fields["mtime"] = int(m.group(1), 16)
    m = re.search(r"ctime: (0x[0-9a-f]+)", text)
    fields["ctime"] = int(m.group(1), 16)
    m = re.search(r"Device major/minor number: (\d+):(\d+)", text)
    if m:
        fields["rdev"] = (int(m.group(1)) << 8) | int(m.group(2))
    return fields


def parse_printed(rest):
    out = {}
    for word in rest.split():
        key, _, value = word.partition("=")
        base = 8 if key == "mode" else 16 if key == "rdev" else 10
        out[key] = int(value, base)
    return out


def main(argv):
    i = argv.index("--")
    own, qemu_args = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--image", required=True, help="the uncompressed root image the RAM disk was made from")
    p.add_argument("--timeout", type=float, default=300)
    p.add_argument("--run-qemu", required=True)
    args = p.parse_args(own)
    text, out, exited = run_to_exit("user suites", args.run_qemu, qemu_args, args.timeout)
    lines = [l.strip("\r") for l in text.split("\n")]

    errors = []
    verdicts = [(l, VERDICT.match(l)) for l in lines if VERDICT.match(l)]
    if not verdicts:
        errors.append('no "N passed, N failed" line')
    for l, m in verdicts:
        if int(m.group(2)):
            errors.append("failures reported: " + l.strip())
    errors += ["fatal line: " + l for l in lines if FATAL.search(l)]
    if not exited:
        errors.append("QEMU still running after %d s: the run did not end in a restart" % args.timeout)
    checked = 0
    for l in lines:
        m = STAT.match(l)
        if not m:
            continue
        path, printed = m.group(1), parse_printed(m.group(2))
        want = debugfs_stat(args.image, path)
        if want is None:
            errors.append("debugfs knows no %s" % path)
            continue
        if want["mode"] & 0o170000 in (0o020000, 0o060000):
            del want["mtime"]  # writes to a terminal touch its device file
        for key, value in want.items():
            # The guest may have read the file since: access times move.
            if key in printed and printed[key] != value:
                errors.append("%s: %s is %d in the guest, %d in the image" % (path, key, printed[key], value))
        checked += 1
    if checked == 0:
        errors.append("no stat lines to compare")
    if not errors:
        suites = sum(1 for l in lines if l.endswith("(program)"))
        print("user suites passed: %d suites, %d files compared with the image" % (suites, checked))
        return 0
    print("user suites FAILED:\n  " + "\n  ".join(errors))
    print("----- serial log -----\n" + text + "\n----- end of serial log -----")
    print(out)
    return 1


if __name__ == "__main__":
    sys.exit(finish(main(sys.argv[1:])))
