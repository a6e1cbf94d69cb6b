#!/usr/bin/env python3
"""Restart test: boots an image under QEMU with -no-reboot and passes when
QEMU exits by itself after the kernel printed the expected lines (the
machine reset), fails on a time-out, a panic or a missing line."""
import argparse
import re
import sys

from qemu_session import run_to_exit
from scratch import finish


def main(argv):
    i = argv.index("--")
    own, qemu_args = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--expect", action="append", default=[], help="regex a line must match, in order")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--run-qemu", required=True)
    args = p.parse_args(own)
    text, out, exited = run_to_exit("restart test", args.run_qemu, qemu_args, args.timeout)
    lines = [l.strip("\r") for l in text.split("\n")]
    reason = None
    if any("Kernel panic" in l for l in lines):
        reason = "kernel panic"
    else:
        n = 0
        for l in lines:
            if n < len(args.expect) and re.search(args.expect[n], l):
                n += 1
        if n < len(args.expect):
            reason = "missing line /%s/" % args.expect[n]
        elif not exited:
            reason = "QEMU still running after %d s: the machine did not reset" % args.timeout
    if reason is None:
        print("restart test passed: QEMU exited after the restart")
        return 0
    print("restart test FAILED: " + reason)
    print("----- serial log -----\n" + text + "\n----- end of serial log -----")
    print(out)
    return 1


if __name__ == "__main__":
    sys.exit(finish(main(sys.argv[1:])))
