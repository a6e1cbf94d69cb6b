"""What the drivers that watch a guest from the build machine share: the
run-qemu command with the driver's own options placed before QEMU's, QMP
requests (one-off, or on a monitor kept open), and the failures a serial
log shows by itself."""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import time
from log_lines import read_whole_lines
from scratch import scratch_dir

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_QEMU = os.path.join(HERE, "..", "..", "tools", "run-qemu")
VERDICT = re.compile(r"^\s*(\d+) passed, (\d+) failed\s*$", re.M)
FATAL = re.compile(r"Kernel panic|Oops:|Unable to handle kernel|general protection")


def run_qemu_command(run_qemu, qemu_args, own):
    """run-qemu with qemu_args, its own options own inserted before "--"."""
    cmd = [sys.executable, run_qemu] + qemu_args
    if "--" not in cmd:
        cmd.append("--")
    at = cmd.index("--")
    cmd[at:at] = own
    return cmd


def driver_arguments(argv, doc, timeout, run_qemu=True):
    """The parser of a driver's own options (--timeout, with run_qemu
    --run-qemu, and what the caller adds), those options and the run-qemu
    arguments: argv split at its first "--"."""
    i = argv.index("--")
    p = argparse.ArgumentParser(description=doc.splitlines()[0])
    p.add_argument("--timeout", type=float, default=timeout)
    if run_qemu:
        p.add_argument("--run-qemu", default=RUN_QEMU)
    return p, argv[:i], argv[i + 1:]


def follow_log(name, args, qemu_args, work, own=(), qemu_own=(), each=None, at_verdict=None):
    """Runs QEMU through args.run_qemu (its options own, QEMU's qemu_own),
    the serial console into work/serial.log, said under name first, and
    reads the log's whole lines every fifth of a second until QEMU exits,
    a fatal line or a verdict shows, or args.timeout seconds pass; QEMU is
    stopped then. Each reading goes to each(text, running) and the first
    that shows the verdict to at_verdict(text), while the guest still
    waits. Returns the whole log."""
    log = os.path.join(work, "serial.log")
    cmd = run_qemu_command(args.run_qemu, qemu_args, ["--log", log] + list(own)) + list(qemu_own)
    print("%s: %s" % (name, " ".join(cmd)), flush=True)
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.time() + args.timeout
        while time.time() < deadline:
            running = proc.poll() is None
            text = read_whole_lines(log, ended=not running, raw=True).replace("\r", "")
            if each:
                each(text, running)
            if FATAL.search(text):
                break
            if VERDICT.search(text):
                if at_verdict:
                    at_verdict(text)
                break
            if not running:
                break
            time.sleep(0.2)
    finally:
        proc.kill()
        proc.wait()
    return read_whole_lines(log, ended=True, raw=True).replace("\r", "")


def run_to_exit(name, run_qemu, qemu_args, timeout):
    """Runs QEMU through run-qemu, the serial console into a log file,
    until it exits by itself or timeout seconds have passed (then it is
    stopped); the command is said under name first. Returns the serial
    log, the runner's own output and whether QEMU exited by itself."""
    log_path = os.path.join(scratch_dir(prefix="vemox-run-"), "serial.log")
    cmd = run_qemu_command(run_qemu, qemu_args, ["--log", log_path])
    print("%s: %s" % (name, " ".join(cmd)), flush=True)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = proc.communicate(timeout=timeout)
        exited = True
    except subprocess.TimeoutExpired:
        proc.terminate()
        out, _ = proc.communicate()
        exited = False
    text = open(log_path, "rb").read().decode("latin-1") if os.path.exists(log_path) else ""
    return text, out.decode("latin-1"), exited


def qmp(sock_path, *commands):
    """The replies to the QMP commands (dicts), sent in order on one connection."""
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    f = s.makefile("rw")
    json.loads(f.readline())  # greeting
    replies = []
    for cmd in ({"execute": "qmp_capabilities"},) + commands:
        f.write(json.dumps(cmd) + "\n")
        f.flush()
        while True:
            reply = json.loads(f.readline())
            if "return" in reply or "error" in reply:
                break
        replies.append(reply)
    s.close()
    return replies[1:]


class Monitor:
    """A QMP connection held for a whole run; an error reply raises
    RuntimeError, as the console's failures do."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.s = socket.socket(socket.AF_UNIX)
                self.s.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("no monitor socket")
                time.sleep(0.2)
        self.f = self.s.makefile("rw")
        self.f.readline()
        self.cmd("qmp_capabilities")

    def cmd(self, name, **args):
        msg = {"execute": name}
        if args:
            msg["arguments"] = args
        self.f.write(json.dumps(msg) + "\n")
        self.f.flush()
        while True:
            r = json.loads(self.f.readline())
            if "error" in r:
                raise RuntimeError("%s: %s" % (name, r["error"]))
            if "return" in r:
                return r["return"]

    def memory(self, addr, size, work):
        path = os.path.join(work, "mem.bin")
        self.cmd("pmemsave", val=addr, size=size, filename=path)
        with open(path, "rb") as f:
            return f.read()

    def screen_pixels(self, work):
        """(width, height, RGB bytes) of what the display shows."""
        path = os.path.join(work, "screen.ppm")
        self.cmd("screendump", filename=path)
        with open(path, "rb") as f:
            data = f.read()
        parts = data.split(b"\n", 3)
        w, h = map(int, parts[1].split())
        return w, h, parts[3]


def log_failures(text, verdict=True):
    """A missing or failing verdict and every fatal line of a serial log."""
    failures = []
    if verdict:
        # Every verdict counts: the self-test image's own comes before the
        # program's.
        counts = [int(m.group(2)) for m in VERDICT.finditer(text)]
        if not counts:
            failures.append('no "N passed, N failed" line')
        elif any(counts):
            failures.append("the program reported failures")
    failures += ["fatal line: " + l for l in text.splitlines() if FATAL.search(l)]
    return failures


def report(text, failures, passed):
    """Prints the verdict of a driver (the log and each failure, or the line
    passed); the exit status."""
    if failures:
        print("----- serial log -----\n" + text + "\n----- end of serial log -----")
        for f in failures:
            print("FAILED: " + f)
        return 1
    print(passed)
    return 0
