#!/usr/bin/env python3
"""A built image exports exactly the names of the export table, and the
check notices a name the image lacks and a name the table lacks.

    check_exports_test.py --tool tools/check-exports --table kernel/exports.table IMAGE ELF
"""
import argparse
import os
import subprocess
import sys
import tempfile


def run(tool, table, image, elf):
    r = subprocess.run([sys.executable, tool, table, image, elf], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--table", required=True)
    ap.add_argument("image")
    ap.add_argument("elf")
    a = ap.parse_args()

    status, out = run(a.tool, a.table, a.image, a.elf)
    print(out, end="")
    if status:
        print("FAIL: %s does not export what the table gives it" % a.image)
        return 1

    # One name the image exports taken out of the table, one it does not
    # export put in: both must be reported.
    listed = subprocess.run([sys.executable, a.tool, "--list", a.table, a.image], capture_output=True,
                            text=True, check=True).stdout.split()
    dropped = listed[len(listed) // 2]
    lines = [l for l in open(a.table) if l.split()[:1] != [dropped]]
    lines.append("no_such_export_anywhere all\n")
    with tempfile.TemporaryDirectory() as tmp:
        changed = os.path.join(tmp, "exports.table")
        open(changed, "w").writelines(lines)
        status, out = run(a.tool, changed, a.image, a.elf)
    wanted = ["%s: exported by the image, not in the table" % dropped,
              "no_such_export_anywhere: in the table, missing from the image"]
    missing = [w for w in wanted if w not in out]
    if status != 1 or missing:
        print(out, end="")
        print("FAIL: the changed table was not refused (status %d, unreported: %s)" % (status, missing))
        return 1
    print("PASS: %d names; a dropped and an added name are both reported" % len(listed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
