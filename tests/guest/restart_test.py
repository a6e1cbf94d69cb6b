#!/usr/bin/env python3
"""Restart test: boots an image under QEMU with -no-reboot and passes when
QEMU exits by itself after the kernel printed the expected lines (the
machine reset), fails on a time-out, a panic or a missing line."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time


def main(argv):
    i = argv.index("--")
    own, qemu_args = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--expect", action="append", default=[], help="regex a line must match, in order")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--run-qemu", required=True)
    args = p.parse_args(own)
    workdir = tempfile.mkdtemp(prefix="vemox-restart-")
    log_path = os.path.join(workdir, "serial.log")
    cmd = [sys.executable, args.run_qemu] + qemu_args + ["--log", log_path]
    print("restart test: " + " ".join(cmd), flush=True)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = proc.communicate(timeout=args.timeout)
        exited = True
    except subprocess.TimeoutExpired:
        proc.terminate()
        out, _ = proc.communicate()
        exited = False
    text = open(log_path, "rb").read().decode("latin-1") if os.path.exists(log_path) else ""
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
    print(out.decode("latin-1"))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
