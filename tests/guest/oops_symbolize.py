#!/usr/bin/env python3
"""Provokes a kernel oops in the self-test image (the boot word
"entry_oops_test" divides by zero in kernel mode), keeps the serial log and
checks that tools/symbolize names the function that faulted.

    oops_symbolize.py --build DIR --loader LOADER
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--loader", required=True)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "serial.log")
        r = subprocess.run([sys.executable, os.path.join(HERE, "guest_test.py"), "--timeout", "120",
                            "--log", log, "--expect", r"^Code: ", "--run-qemu",
                            os.path.join(TOP, "tools", "run-qemu"), "--",
                            "--build", args.build, "--loader", args.loader, "kernel-test",
                            "-m", "64", "--smp", "1", "--append", "entry_oops_test"])
        if r.returncode:
            print("oops symbolize: FAIL: no oops report")
            return 1
        out = subprocess.run([sys.executable, os.path.join(TOP, "tools", "symbolize"),
                              "--build", args.build, "--image", "kernel-test", log],
                             capture_output=True, text=True)
    print(out.stdout + out.stderr)
    eip = [l for l in out.stdout.splitlines() if l.startswith("EIP:")]
    lines = out.stdout.splitlines()
    named = None
    if eip:
        at = lines.index(eip[0])
        named = lines[at + 1] if at + 1 < len(lines) else None
    if out.returncode or not named or "entry_oops_on_request" not in named or \
            "entry_selftest.cpp:" not in named:
        print("oops symbolize: FAIL: the faulting address is not named entry_oops_on_request "
              "in entry_selftest.cpp: %r" % named)
        return 1
    print("oops symbolize: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
