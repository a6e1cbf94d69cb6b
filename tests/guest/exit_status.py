#!/usr/bin/env python3
"""Boots an image through tools/run-qemu as a script would and checks the
status QEMU ends with: the verdict of the test run, a panic.

    exit_status.py --want N --timeout S [--expect REGEX] -- RUN-QEMU-ARGUMENTS...

The serial console goes to a log, printed when the check fails.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_QEMU = os.path.join(HERE, "..", "..", "tools", "run-qemu")


def main():
    argv = sys.argv[1:]
    i = argv.index("--")
    p = argparse.ArgumentParser()
    p.add_argument("--want", type=int, required=True, help="the exit status QEMU must end with")
    p.add_argument("--timeout", type=float, default=300)
    p.add_argument("--expect", action="append", default=[], help="regex the log must hold")
    args = p.parse_args(argv[:i])
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "serial.log")
        cmd = [sys.executable, RUN_QEMU] + argv[i + 1:] + ["--log", log]
        print("exit status test: " + " ".join(cmd), flush=True)
        try:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=args.timeout)
            status = r.returncode
        except subprocess.TimeoutExpired:
            status = None
        text = open(log, encoding="latin-1").read().replace("\r", "") if os.path.exists(log) else ""
    errors = []
    if status != args.want:
        errors.append("QEMU ended with status %s, want %d" % (status, args.want))
    for e in args.expect:
        if not re.search(e, text, re.M):
            errors.append("the log lacks /%s/" % e)
    if errors:
        print("exit status test FAILED: " + "; ".join(errors))
        print("----- serial log -----\n" + text + "\n----- end of serial log -----")
        return 1
    print("exit status test passed: status %d" % status)
    return 0


if __name__ == "__main__":
    sys.exit(main())
