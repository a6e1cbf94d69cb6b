#!/usr/bin/env python3
"""The guest drivers judge only whole lines of a serial log or console
that is still being written: a stand-in for the emulator writes a line in
two pieces, cut in the middle of a number, with a pause between them,
and each driver's wait must see the whole number (or, for a pattern that
ends where the cut is, no match at all).

    growing_log_test.py --guest-dir tests/guest
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import types

# The line arrives as "...whole 100" and, a moment later, "0 errno 0 same";
# a shell prompt follows, unended as a waiting shell leaves it. Line ends
# are the serial console's: "\n\r" from the kernel, "\r\n" from a program.
PIECES = ["Vemox version test\n\r", "tcplab: waitall whole 100", "0 errno 0 same\r\n",
          "# "]
PAUSE = 0.5
WANT = "1000 errno 0 same"
LINE = r"^tcplab: waitall whole (.*)$"
# The same for the console driver, which matches across lines.
SHELL_LINE = r"(?m)^tcplab: waitall whole (.*?)$"

# A stand-in for tools/run-qemu: writes PIECES (a pause between two) to
# the file after --log, or to its output without one, then waits to be
# stopped (or exits at once with --exit).
WRITER = r"""
import json, sys, time
pieces, pause = json.loads(sys.argv[1]), float(sys.argv[2])
args = sys.argv[3:]
out = open(args[args.index("--log") + 1], "w") if "--log" in args else sys.stdout
for i, p in enumerate(pieces):
    if i:
        time.sleep(pause)
    out.write(p)
    out.flush()
if "--exit" not in args:
    time.sleep(60)
"""


def writer_args(*args):
    """The writer's arguments (after its path)."""
    return [json.dumps(PIECES), str(PAUSE)] + list(args)


def writer_command(tmp, *args):
    return [sys.executable, os.path.join(tmp, "writer.py")] + writer_args(*args)


def netlab_wait(tmp, guest_dir):
    import netlab
    g = netlab.Guest.__new__(netlab.Guest)
    g.log = os.path.join(tmp, "netlab.log")
    g.q = subprocess.Popen(writer_command(tmp, "--log", g.log))
    try:
        m = g.wait_for(LINE, 10)
        return m.group(1) if m else None
    finally:
        g.stop()


def serial_peer_wait(tmp, guest_dir):
    import serial_peer
    log = os.path.join(tmp, "serial_peer.log")
    q = subprocess.Popen(writer_command(tmp, "--log", log))
    try:
        return serial_peer.Console(log, time.time() + 10).wait_for(LINE).group(1)
    finally:
        q.kill()
        q.wait()


def shell_console_wait(tmp, guest_dir):
    import shell_session
    con = shell_session.Console(writer_command(tmp), time.monotonic() + 10)
    try:
        got = con.wait_match(SHELL_LINE, 0).group(1)
        # The prompt is judged although its line has not ended.
        con.wait_for(shell_session.PROMPT, 0)
        return got
    finally:
        con.stop()


def follow_log_texts(tmp, guest_dir):
    import qemu_session
    seen = []
    args = types.SimpleNamespace(timeout=3 * PAUSE * len(PIECES),
                                 run_qemu=os.path.join(tmp, "writer.py"))
    # follow_log starts args.run_qemu with the arguments given and its own.
    qemu_session.follow_log("growing log", args, writer_args("--exit"), tmp,
                            each=lambda text, running: seen.append(text))
    m = None
    for text in seen:
        m = re.search(LINE, text, re.M)
        if m:
            break
    return m.group(1) if m else None


def guest_test_run(tmp, guest_dir):
    """guest_test.py waiting for the line cut where the number is cut:
    it must not pass."""
    r = subprocess.run([sys.executable, os.path.join(guest_dir, "guest_test.py"),
                        "--timeout", str(3 * PAUSE * len(PIECES)), "--expect", r"^tcplab: waitall whole 100$",
                        "--run-qemu", os.path.join(tmp, "writer.py"), "--"] + writer_args("--exit"),
                       capture_output=True, text=True)
    return "passed" if r.returncode == 0 else "not passed"


CASES = [
    ("netlab.Guest.wait_for", netlab_wait, WANT),
    ("serial_peer.Console.wait_for", serial_peer_wait, WANT),
    ("shell_session.Console.wait_match", shell_console_wait, WANT),
    ("qemu_session.follow_log", follow_log_texts, WANT),
    ("guest_test.py --expect on a cut line", guest_test_run, "not passed"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--guest-dir", required=True)
    a = ap.parse_args()
    sys.path.insert(0, os.path.abspath(a.guest_dir))
    failures = 0
    with tempfile.TemporaryDirectory(prefix="growing-log-") as tmp:
        with open(os.path.join(tmp, "writer.py"), "w") as f:
            f.write(WRITER)
        def run(case):
            try:
                return case(tmp, a.guest_dir)
            except Exception as e:  # a driver's failure is this case's
                return "%s: %s" % (type(e).__name__, e)

        # The cases mostly wait for the pieces: they run side by side.
        with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
            results = list(pool.map(run, [case for _, case, _ in CASES]))
        for (name, _, want), got in zip(CASES, results):
            if got == want:
                print("ok: %s sees %r" % (name, got))
            else:
                print("FAIL: %s sees %r, want %r" % (name, got, want))
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
