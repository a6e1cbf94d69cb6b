#!/usr/bin/env python3
"""Types "/tests/twice" into the console shell: every suite runs two times
over in one boot (their fixtures must reset themselves), from a script
without an interpreter line.

    suites_twice.py --timeout S -- RUN-QEMU-ARGUMENTS...
"""
import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_session import Console, RUN_QEMU  # noqa: E402


def main():
    argv = sys.argv[1:]
    i = argv.index("--")
    p = argparse.ArgumentParser()
    p.add_argument("--timeout", type=float, default=600)
    args = p.parse_args(argv[:i])
    con = Console([sys.executable, RUN_QEMU] + argv[i + 1:], time.monotonic() + args.timeout)
    try:
        at = con.wait_for(r"(?m)^# ", 0)
        con.type("/tests/twice; echo twice-status=$?")
        at = con.wait_for(r"twice-status=\d+", at)
    except RuntimeError as e:
        con.stop()
        print("\nsuites twice: FAIL: %s" % e)
        return 1
    con.stop()
    status = re.search(r"twice-status=(\d+)", con.text).group(1)
    if status != "0" or "every suite passed twice" not in con.text:
        print("\nsuites twice: FAIL: the script ended with status %s" % status)
        return 1
    print("\nsuites twice: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
