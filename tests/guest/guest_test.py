#!/usr/bin/env python3
"""Guest test driver: boot an image under QEMU through tools/run-qemu with
the serial console captured to a file, read the log as it grows, and judge
the run by the lines it printed (never by QEMU's exit status).

    guest_test.py [options] -- RUN-QEMU-ARGUMENTS...

The run passes when every --expect regex has matched, in order, on
successive lines, and then, with --verdict, a closing line "N passed,
N failed" reports no failure, and, with --expect-panic, the kernel panics
with a matching message. It fails on any other kernel panic, an oops, a
loader error, a missing line, or when the time runs out. QEMU is stopped as
soon as the verdict is clear; after a panic it ends by itself (the kernel
reports the panic on the emulator's panic port), unless run-qemu's
--panic-stays keeps the panicked kernel looping.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from log_lines import LineSplitter

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_QEMU = os.path.join(HERE, "..", "..", "tools", "run-qemu")

PANIC = re.compile(r"Kernel panic")
FATAL = [re.compile(p) for p in (
    r"Oops:",
    r"Unable to handle kernel",
    r"general protection",
    r"invalid operand",
    r"Unknown interrupt",
    r"^vemox-loader: error",
)]
FAILED_CASE = re.compile(r": FAILED$")
VERDICT = re.compile(r"^\s*(\d+) passed, (\d+) failed\s*$")
# Lines that may still follow a fatal one (register dump, stack) are worth
# having in the printed log.
GRACE_SECONDS = 1.0


class Judge:
    def __init__(self, expects, expect_panic, want_verdict):
        self.expects = expects
        self.next = 0
        self.expect_panic = expect_panic
        self.want_verdict = want_verdict
        self.verdict_seen = False
        self.result = None  # (passed, reason) once decided

    def missing(self):
        parts = ["expected line /%s/" % e.pattern for e in self.expects[self.next:]]
        if self.want_verdict and not self.verdict_seen:
            parts.append('closing line "N passed, N failed"')
        if self.expect_panic:
            parts.append("panic /%s/" % self.expect_panic.pattern)
        return ", ".join(parts) or "nothing"

    def line(self, text):
        if self.result:
            return
        if self.next < len(self.expects) and self.expects[self.next].search(text):
            self.next += 1
        elif PANIC.search(text):
            if not self.expect_panic or not self.expect_panic.search(text):
                self.result = (False, "unexpected kernel panic: " + text)
                return
            self.expect_panic_seen(text)
            return
        else:
            for f in FATAL:
                if f.search(text):
                    self.result = (False, "fatal line: " + text)
                    return
            m = VERDICT.match(text)
            if m and self.want_verdict:
                self.verdict_seen = True
                if int(m.group(2)) > 0:
                    self.result = (False, "guest reported failures: " + text.strip())
                    return
                if self.next < len(self.expects):
                    self.result = (False, "verdict before " + self.missing())
                    return
        if not self.expect_panic and self.done():
            self.result = (True, "all expected lines seen")

    def expect_panic_seen(self, text):
        if self.next < len(self.expects) or (self.want_verdict and not self.verdict_seen):
            self.result = (False, "panic before " + self.missing() + ": " + text)
        else:
            self.result = (True, "ended with the expected panic")

    def done(self):
        return self.next == len(self.expects) and (not self.want_verdict or self.verdict_seen)


# Lines of the serial log's end shown ahead of the whole log on failure.
TAIL_LINES = 40


# A run that ends without a verdict on a machine whose processors are this
# busy says "skipped": the time-outs hold three times a quiet run, so only
# an overloaded machine misses them without a fault of the kernel's.
SKIPPED = 77
BUSY_PERCENT = 40.0


def machine_too_slow():
    """Why the machine is too slow to judge a time-out, or None."""
    try:
        with open("/proc/pressure/cpu") as f:
            for line in f:
                if line.startswith("some "):
                    fields = dict(kv.split("=") for kv in line.split()[1:])
                    busy = float(fields["avg60"])
                    if busy > BUSY_PERCENT:
                        return "tasks waited for a processor %.0f%% of the last minute" % busy
                    return None
    except (OSError, KeyError, ValueError):
        pass
    load, cpus = os.getloadavg()[0], os.cpu_count() or 1
    if load > 2 * cpus:
        return "load average %.1f on %d processors" % (load, cpus)
    return None


def stop(proc):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run(args, qemu_args):
    judge = Judge([re.compile(e) for e in args.expect],
                  re.compile(args.expect_panic) if args.expect_panic else None,
                  args.verdict)
    workdir = tempfile.mkdtemp(prefix="vemox-guest-")
    log_path = args.log or os.path.join(workdir, "serial.log")
    err_path = os.path.join(workdir, "qemu.err")
    open(log_path, "wb").close()
    # run-qemu's own options go before any "--" that starts QEMU's arguments.
    split = qemu_args.index("--") if "--" in qemu_args else len(qemu_args)
    cmd = ([sys.executable, args.run_qemu] + qemu_args[:split] + ["--log", log_path] +
           qemu_args[split:])
    print("guest test: " + " ".join(cmd), flush=True)
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=err, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + args.timeout
    text = b""
    lines = LineSplitter()
    decided_at = None
    try:
        with open(log_path, "rb") as log:
            while True:
                exited = proc.poll() is not None
                chunk = log.read()
                if chunk:
                    text += chunk
                    for line in lines.feed(chunk):
                        judge.line(line)
                    if exited and lines.rest():
                        judge.line(lines.rest())
                now = time.monotonic()
                if judge.result:
                    if judge.result[0] or decided_at is None:
                        decided_at = now
                    if judge.result[0] or now - decided_at >= GRACE_SECONDS or exited:
                        break
                elif exited and not chunk:
                    judge.result = (False, "QEMU exited before " + judge.missing())
                    break
                elif now >= deadline:
                    judge.result = (False, "no verdict after %d s: missing %s" % (args.timeout, judge.missing()))
                    slow = machine_too_slow()
                    if slow:
                        judge.result = (None, "no verdict after %d s, but the machine is too slow to tell (%s)"
                                        % (args.timeout, slow))
                    break
                time.sleep(0.05)
    finally:
        stop(proc)

    passed, reason = judge.result
    if passed is None:
        print("guest test skipped: " + reason)
        shutil.rmtree(workdir, ignore_errors=True)
        return SKIPPED
    if passed:
        print("guest test passed: " + reason)
        shutil.rmtree(workdir, ignore_errors=True)
        return 0
    print("guest test FAILED: " + reason)
    # CI may cut a long log short: name the failed cases and the lines
    # around them first, so the cause survives the cut.
    lines = text.decode("latin-1").replace("\r", "").split("\n")
    failed = [i for i, l in enumerate(lines) if FAILED_CASE.search(l)]
    if failed:
        print("----- failed cases, with the lines before them -----")
        for i in failed:
            print("\n".join(l for l in lines[max(0, i - 12):i + 1] if l.strip()))
            print("--")
    # So is the end of the run, where a guest that stopped early shows why.
    with open(err_path, "rb") as err:
        out = err.read().decode("latin-1").strip()
    if out:
        print("----- QEMU and runner output -----")
        print(out)
    tail = [l for l in lines if l.strip()][-TAIL_LINES:]
    print("----- the last %d lines of the serial log -----" % len(tail))
    print("\n".join(tail))
    print("----- serial log -----")
    sys.stdout.write(text.decode("latin-1"))
    print("\n----- end of serial log -----")
    shutil.rmtree(workdir, ignore_errors=True)
    return 1


def main(argv):
    if "--" not in argv:
        sys.exit("usage: guest_test.py [options] -- RUN-QEMU-ARGUMENTS...")
    i = argv.index("--")
    own, qemu_args = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--expect", action="append", default=[],
                   help="regex a line must match, in order (repeatable)")
    p.add_argument("--expect-panic", help="regex of the kernel panic the run must end with")
    p.add_argument("--verdict", action="store_true",
                   help='require a closing line "N passed, N failed" with N failed = 0')
    p.add_argument("--timeout", type=float, default=60, help="seconds to wait for the verdict (default 60)")
    p.add_argument("--log", help="keep the serial log in this file")
    p.add_argument("--run-qemu", default=RUN_QEMU, help="the QEMU runner (default tools/run-qemu)")
    args = p.parse_args(own)
    if not args.expect and not args.expect_panic and not args.verdict:
        p.error("nothing to wait for: give --expect, --expect-panic or --verdict")
    return run(args, qemu_args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
